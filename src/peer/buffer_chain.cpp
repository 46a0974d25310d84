// The chain of send buffers of a connection.
#include "quillon/aux/buffer_chain.hpp"

#include <cstring>
#include <new>

namespace quillon::aux {

// Holds a connection's outgoing bytes as a queue of buffers and recycles the heap buffers it owns.
// Entries before m_first are emptied slots; the live ones follow, with m_bytes totalling their
// used bytes and m_capacity their sizes. A buffer from allocate is filled and handed to
// push_back_buffer, gather lists the front bytes for a write, and pop_front removes what was sent,
// letting drop_front return owned buffers to the spares that allocate searches first.
buffer_chain::owned_buffer buffer_chain::allocate(int n, int& size)
{
    // Rounds up to a multiple of 8, so 13 becomes 16.
    size = (n + 7) & ~7;
    for (std::size_t i = m_spares.size(); i-- > 0;)
    {
        // A spare must fit without being much over twice the need: for 104 bytes, one of 208 is
        // taken and one of 216 is passed over.
        if (m_spares[i].size < size || m_spares[i].size / 2 > size) continue;
        size = m_spares[i].size;
        owned_buffer b = std::move(m_spares[i].buffer);
        m_spare_bytes -= size;
        // The last spare fills the gap; the test avoids moving an element onto itself.
        if (i + 1 != m_spares.size()) m_spares[i] = std::move(m_spares.back());
        m_spares.pop_back();
        return b;
    }
    owned_buffer b(static_cast<char*>(std::malloc(std::size_t(size))));
    if (!b) throw std::bad_alloc();
    return b;
}

int buffer_chain::tail_space() const noexcept
{
    if (m_first == m_entries.size()) return 0;
    entry const& e = m_entries.back();
    return e.size - e.used;
}

bool buffer_chain::append(std::span<char const> bytes)
{
    if (m_first == m_entries.size()) return false;
    entry& e = m_entries.back();
    // All or nothing: on false the chain is unchanged.
    if (std::size_t(e.size - e.used) < bytes.size()) return false;
    if (!bytes.empty()) std::memcpy(e.start + e.used, bytes.data(), bytes.size());
    e.used += int(bytes.size());
    m_bytes += int(bytes.size());
    return true;
}

void buffer_chain::push_back_buffer(owned_buffer buf, int size, int used)
{
    // Read before the move below empties buf.
    char* const start = buf.get();
    m_entries.push_back({std::move(buf), {}, start, size, used, size});
    m_bytes += used;
    m_capacity += size;
}

void buffer_chain::push_back_buffer(disk_buffer_holder buf, int used)
{
    char* const start = buf.data();
    // Size equals used, so tail_space is zero and append never writes into a disk buffer.
    m_entries.push_back({nullptr, std::move(buf), start, used, used, 0});
    m_bytes += used;
    m_capacity += used;
}

void buffer_chain::push_front_buffer(std::span<char> buf, int used)
{
    // Neither owner is set, so the memory behind buf must outlive the entry.
    entry e{nullptr, {}, buf.data(), int(buf.size()), used, 0};
    // An emptied slot in front is reused, which spares shifting the whole vector.
    if (m_first > 0)
        m_entries[--m_first] = std::move(e);
    else
        m_entries.insert(m_entries.begin(), std::move(e));
    m_bytes += used;
    m_capacity += int(buf.size());
}

void buffer_chain::drop_front()
{
    entry& e = front();
    m_bytes -= e.used;
    m_capacity -= e.size;
    if (e.owner && m_spares.size() < max_spares && m_spare_bytes + e.allocated <= max_spare_bytes)
    {
        m_spare_bytes += e.allocated;
        m_spares.push_back({std::move(e.owner), e.allocated});
    }
    e.owner.reset();
    e.disk.reset();
    ++m_first;
    if (m_first == m_entries.size())
    {
        m_entries.clear();
        // Unused
        m_first = 0;
    }
    else if (m_first >= 16 && m_first * 2 >= m_entries.size())
    {
        m_entries.erase(m_entries.begin(), m_entries.begin() + std::ptrdiff_t(m_first));
        m_first = 0;
    }
}

void buffer_chain::pop_front(int n)
{
    while (n > 0 && m_first < m_entries.size())
    {
        entry& e = front();
        if (e.used <= n)
        {
            n -= e.used;
            drop_front();
            continue;
        }
        // owner and allocated keep describing the full block, so it can still be recycled at its
        // original size.
        e.start += n;
        e.size -= n;
        e.used -= n;
        m_bytes -= n;
        m_capacity -= n;
        break;
    }
}

std::vector<boost::asio::const_buffer> const& buffer_chain::gather(int n)
{
    m_gathered.clear();
    for (std::size_t i = m_first; i < m_entries.size() && n > 0; ++i)
    {
        entry const& e = m_entries[i];
        // With entries of 100 and 50 bytes and n at 120, the list is 100 and 20.
        int const take = e.used <= n ? e.used : n;
        m_gathered.emplace_back(e.start, std::size_t(take));
        n -= take;
    }
    return m_gathered;
}

std::vector<std::span<char>> const& buffer_chain::gather_mutable(int n)
{
    m_gathered_mutable.clear();
    // This call refills m_gathered too, so a list obtained earlier from gather is overwritten.
    for (boost::asio::const_buffer const& b : gather(n))
        m_gathered_mutable.emplace_back(static_cast<char*>(const_cast<void*>(b.data())), b.size());
    return m_gathered_mutable;
}

void buffer_chain::clear()
{
    while (m_first < m_entries.size()) drop_front();
}

} // namespace quillon::aux
