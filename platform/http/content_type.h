// Content type detection for responses whose handler named none, by the
// signatures of the MIME Sniffing Standard; it looks at most at the first
// 512 bytes.
#pragma once

#include <string_view>

namespace orvak::http {

// A media type such as "text/html; charset=utf-8"; "application/octet-stream"
// when nothing fits and the data looks binary, "text/plain; charset=utf-8"
// when it looks like text.
std::string_view DetectContentType(std::string_view data);

}  // namespace orvak::http
