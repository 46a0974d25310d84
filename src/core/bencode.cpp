// The bencode writer: appends an entry's encoded form to a byte buffer.
#include "quillon/bencode.hpp"

#include "quillon/aux/entry_walk.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillon {

namespace {

// Appends straight into the caller's buffer; the only scratch space is an integer's digits and the
// walk's path.
template <class Buffer>
class writer
{
public:
    explicit writer(Buffer& out) : m_out(out) {}

    int write(entry const& root)
    {
        int n = 0;
        aux::walk_entry(
            root,
            [&](entry const& e, std::string const* key) {
                if (key != nullptr) n += write_string(*key);
                n += open(e);
            },
            [&](entry const&) {
                m_out.push_back('e');
                ++n;
            });
        return n;
    }

private:
    // All of a value but the members and end of a list or dictionary.
    int open(entry const& e)
    {
        switch (e.type())
        {
        case entry::int_t: {
            m_out.push_back('i');
            int const n = write_decimal(e.integer());
            m_out.push_back('e');
            return n + 2;
        }
        case entry::string_t: return write_string(e.string());
        case entry::list_t: m_out.push_back('l'); return 1;
        case entry::dictionary_t: m_out.push_back('d'); return 1;
        case entry::preformatted_t: {
            auto const& bytes = e.preformatted();
            m_out.insert(m_out.end(), bytes.begin(), bytes.end());
            return static_cast<int>(bytes.size());
        }
        case entry::undefined_t: return write_string({});
        }
        return 0;
    }

    int write_decimal(std::int64_t value)
    {
        char digits[20];
        auto const end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
        m_out.insert(m_out.end(), digits, end);
        return static_cast<int>(end - digits);
    }

    int write_string(std::string_view s)
    {
        int const n = write_decimal(static_cast<std::int64_t>(s.size()));
        m_out.push_back(':');
        m_out.insert(m_out.end(), s.begin(), s.end());
        return n + 1 + static_cast<int>(s.size());
    }

    Buffer& m_out;
};

} // namespace

int bencode(std::string& out, entry const& e) { return writer<std::string>(out).write(e); }

int bencode(std::vector<char>& out, entry const& e) { return writer<std::vector<char>>(out).write(e); }

} // namespace quillon
