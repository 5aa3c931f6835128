// Names and text made safe for a person's terminal or log: a name holding control
// bytes, bidirectional overrides or bytes that are not UTF-8 is quoted as GNU ls's
// --quoting-style=shell-escape shows it; file text gets its control bytes escaped.
#pragma once

#include <cstddef>

// Whether a name must be quoted to be shown: it holds a byte that could forge a
// line or reach the terminal, or it begins with a quote and would read as quoting.
bool name_needs_quoting(const char* name, std::size_t length);

// Calls put(context, piece, length) with the pieces of the name as shown: as it is
// when it needs no quoting; otherwise quoted, 'A.C'$'\n''B.C'. With always_quote, a
// name is put in quotes even when it needs none ('A.C'), as diagnostics show names.
using text_sink = void (*)(void* context, const char* piece, std::size_t length);
void put_name(const char* name, std::size_t length, bool always_quote, text_sink put, void* context);

// File text as progress lines show it: control bytes but TAB and a last LF escaped
// (\r, \033, ...), and so the C1 controls of UTF-8; other bytes as they are.
void put_text(const char* text, std::size_t length, text_sink put, void* context);

// Words another program said (git's message), as a diagnostic shows them: each
// character a name would be quoted for (a control byte, a bidirectional control,
// a byte that is not UTF-8) escaped as C writes it, the rest as it is.
void put_said(const char* text, std::size_t length, text_sink put, void* context);
