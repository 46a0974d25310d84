// The legacy encryption settings record that older hosts still hand to a session.
#pragma once

#include <cstdint>

namespace quillon {

// Each field matches a setting of the settings pack; the policies are settings_pack::enc_policy
// values and the level a settings_pack::enc_level value, kept as plain bytes.
struct pe_settings
{
    std::uint8_t out_enc_policy = 1;    // enabled
    std::uint8_t in_enc_policy = 1;     // enabled
    std::uint8_t allowed_enc_level = 3; // both
    bool prefer_rc4 = false;

    bool operator==(pe_settings const&) const = default;
};

} // namespace quillon
