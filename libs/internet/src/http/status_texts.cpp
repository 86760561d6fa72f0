/*
 * Maps an HTTP status code to its reason phrase by binary search over a table sorted by code,
 * returning a shared fallback text for codes it does not hold. The returned reference points into
 * static storage and stays valid after the call; talk uses it to fill an answer whose reason
 * phrase came back empty.
 */
#include "internet/http/status_texts.h"

#include <algorithm>
#include <iterator>

namespace network {

namespace {

struct status_text_t {
  int code;
  runtime::lstr_t text;
};

// Ordered by code.
const status_text_t k_status_texts[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {306, "(Unused)"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I\xE2\x80\x99m a teapot"},
    {419, "Authentication Timeout"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {434, "Requested host unavailable"},
    {449, "Retry With"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {509, "Bandwidth Limit Exceeded"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
    {520, "Unknown Error"},
    {521, "Web Server Is Down"},
    {522, "Connection Timed Out"},
    {523, "Origin Is Unreachable"},
    {524, "A Timeout Occurred"},
    {525, "SSL Handshake Failed"},
    {526, "Invalid SSL Certificate"},
};

// Returned for every code not in the table, e.g. 299 or 600.
const runtime::lstr_t k_unknown_response("Unknown response");

}  // namespace

const runtime::lstr_t& find_http_description(int code) {
  const auto* end = std::end(k_status_texts);
  // lower_bound finds the first row whose code is not below the one asked; only an exact match
  // counts, so 420 lands on the 421 row and yields the fallback. The search relies on the table
  // staying sorted: a row out of order could make codes around it unreachable.
  const auto* row = std::lower_bound(std::begin(k_status_texts), end, code,
                                     [](const status_text_t& r, int c) { return r.code < c; });
  return row != end && row->code == code ? row->text : k_unknown_response;
}

}  // namespace network
