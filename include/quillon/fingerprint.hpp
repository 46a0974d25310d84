// The client code and version written at the start of the engine's peer id.
#pragma once

#include <string>
#include <string_view>

namespace quillon {

struct fingerprint
{
    // Keeps the first two characters of code; a shorter code leaves zero characters.
    fingerprint(std::string_view code, int major, int minor, int revision, int tag) noexcept;

    // The peer-id prefix of these fields, "-QZ2120-" style: generate_fingerprint of the two
    // characters as stored.
    std::string to_string() const;

    // The client code; a one-letter code has a zero second character.
    char name[2];
    int major_version;
    int minor_version;
    int revision_version;
    int tag_version;
};

// '-', the two characters of code ("--" when it is shorter), one character per version, '-'.
// A version is written as a digit, as 'A' onwards from 10, and as '0' when negative.
std::string generate_fingerprint(std::string_view code, int major, int minor, int revision, int tag);

} // namespace quillon
