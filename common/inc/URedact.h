#pragma once
// The one place that decides what of a text from outside may reach a log line.
//
// Every traced URL, request line, header line, raw header block or form body goes through
// redactForLog() before it is written. What it hides:
//  - the value of a secret query, form or cookie parameter (pre_inspection, sess, token,
//    signature, password, client_data, the session cookie, ...), up to the next "&", ";", blank
//    or line end;
//  - the whole value of Authorization and Proxy-Authorization lines;
//  - every value of a Cookie line and the cookie value of a Set-Cookie line (its attributes
//    such as path stay readable).
// Everything else is kept as it is, so the line still shows what was sent or received.

#include "UString.h"

#include <string_view>

// The text as it may be logged; a header block may hold several lines (CR LF or LF).
UString redactForLog(std::u16string_view text);
