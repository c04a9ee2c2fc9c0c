// The field splitter of the answer parsers.
#include "fields.h"

namespace vorn {

int split_fields(char* text, char** fields, int most) {
    int count = 1;
    fields[0] = text;
    for (char* p = text; *p != '\0' && count < most; ++p) {
        if (*p == '\r') {
            *p = '\0';
            break;
        }
        if (*p == ',') {
            *p = '\0';
            fields[count++] = p + 1;
        }
    }
    return count;
}

}  // namespace vorn
