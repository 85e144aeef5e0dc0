// The texts of a page of summaries: a note's preview, and the cursor after a row. Pure
// functions, safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::api {

// Characters of content a preview holds at most.
inline constexpr size_t kPreviewCharacters = 160;

// The content with each run of white space (space, tab, line breaks, form feed, vertical tab)
// folded to one space, none at either end, cut after kPreviewCharacters characters (UTF-8
// sequences, never split; a byte that starts none counts as one). Replaces *out.
void previewOf(std::string_view content, std::string* out);

// The cursor after the row whose order text is `key` (a time, or a title, lowered from A to Z
// when `lower`) and whose id is `id`: "<id>:<key in lower-case hex>".
std::string encodeCursor(std::string_view key, bool lower, int64_t id);
// Its inverse; false for a text that no encodeCursor gives (an id below 1, odd or upper-case
// hex, anything else after the colon).
bool decodeCursor(std::string_view cursor, std::string* key, int64_t* id);

}  // namespace qm::api
