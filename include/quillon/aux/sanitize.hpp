// Names and text read from metadata made safe to use: path elements and UTF-8 repair.
#pragma once

#include <string>
#include <string_view>

namespace quillon::aux {

// Appends one cleaned path element to path, joined by '/'. Separators, NUL and bidirectional
// controls are dropped; control and reserved characters become '_'; "." and ".." never survive;
// trailing dots and blanks are cut; an element is cut to 240 characters keeping an extension of
// up to 9 bytes. With force clear (a torrent's name) an element that cleans to nothing adds
// nothing; with force set (a path element) it adds "_".
void sanitize_path_element(std::string& path, std::string_view element, bool force);

// Replaces each invalid UTF-8 sequence in text by one '_'; whether text was valid.
bool verify_encoding(std::string& text);

} // namespace quillon::aux
