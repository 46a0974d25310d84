// The engine's peer-id prefix.
#include "quillon/fingerprint.hpp"

namespace quillon {

namespace {

// From 10 on, the low 8 bits of 55 + v: worked out unsigned, where the largest int cannot overflow.
char version_char(int v) noexcept
{
    if (v < 0) return '0';
    if (v < 10) return static_cast<char>('0' + v);
    return static_cast<char>(static_cast<unsigned char>(static_cast<unsigned>(v) + ('A' - 10u)));
}

} // namespace

fingerprint::fingerprint(std::string_view code, int major, int minor, int revision, int tag) noexcept
    : name{code.size() > 0 ? code[0] : '\0', code.size() > 1 ? code[1] : '\0'},
      major_version(major),
      minor_version(minor),
      revision_version(revision),
      tag_version(tag)
{}

std::string fingerprint::to_string() const
{
    return generate_fingerprint(std::string_view(name, 2), major_version, minor_version, revision_version, tag_version);
}

std::string generate_fingerprint(std::string_view code, int major, int minor, int revision, int tag)
{
    if (code.size() < 2) code = "--";
    return {'-', code[0], code[1], version_char(major), version_char(minor), version_char(revision), version_char(tag),
            '-'};
}

} // namespace quillon
