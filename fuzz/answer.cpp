// The command-answer classifier: a response line is success when it holds
// "OK" anywhere (any letter case), otherwise failure when it holds "ERROR",
// otherwise passed over.  Checked against a plain reference on every line.
#include <cctype>
#include <string>

#include "check.h"
#include "vorn/testing.h"

namespace {

bool holds(const std::string& lowered, const char* word) {
    return lowered.find(word) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A response line of the exchanges holds at most 256 characters.
    if (size > vorn::LINE_SIZE) {
        size = vorn::LINE_SIZE;
    }
    fuzz::HeapText line(data, size);

    std::string lowered;
    for (const char* p = line.text; *p != '\0'; ++p) {
        lowered += static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    }
    const vorn::Answer expected = holds(lowered, "ok")      ? vorn::ANSWER_OK
                                  : holds(lowered, "error") ? vorn::ANSWER_ERROR
                                                            : vorn::ANSWER_NONE;
    const vorn::Answer answer = vorn::classify_answer(line.text);
    FUZZ_CHECK(answer == expected, "the classifier disagrees with the reference");
    return 0;
}
