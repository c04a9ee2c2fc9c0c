// The one field splitter of the answer parsers (+CEDRXS, +CPSMS, +CIND and
// $GNRMC lines).
#pragma once

namespace vorn {

// Cuts `text` at its commas, in place, into at most `most` fields, whose
// starts go to `fields`; returns how many there are (1 for a text without a
// comma).  The line ends at its first carriage return or NUL: a carriage
// return met there becomes a NUL.  The last of `most` fields runs to the end
// of the text, commas and line end included, unexamined.
int split_fields(char* text, char** fields, int most);

}  // namespace vorn
