// Texts of the `vorn` tool's results: JSON strings that are valid UTF-8
// whatever bytes they carry, and the exact decimal texts of eDRX values.
// Pure: no I/O, no driver calls.
#pragma once

#include <string>

namespace vorn_cli {

// One JSON object on one line, built field by field in the order given.
class JsonObject {
  public:
    JsonObject& str(const char* key, const std::string& value);
    // A text from outside (a server's line): as str(), and when it is not
    // valid UTF-8, its exact bytes in base64 under key + "_base64" too.
    JsonObject& bytes(const char* key, const std::string& value);
    JsonObject& num(const char* key, long long value);
    // `text` must be a JSON number.
    JsonObject& number_text(const char* key, const std::string& text);
    JsonObject& real(const char* key, double value, int decimals);
    JsonObject& flag(const char* key, bool value);
    JsonObject& null(const char* key);
    // The object and its line feed.
    std::string line() const { return "{" + body_ + "}\n"; }

  private:
    JsonObject& raw(const std::string& key, const std::string& value);
    std::string body_;
};

// `bytes` as a JSON string, quotes included, always valid UTF-8: valid
// UTF-8 sequences are kept as they are, each stretch that is not one
// becomes U+FFFD (one for each maximal invalid subpart, as a WHATWG
// TextDecoder or Node's Buffer.toString('utf8') decodes it), and control
// characters, '"' and '\' are escaped.
std::string json_string(const std::string& bytes);

// True when `bytes` is valid UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool valid_utf8(const std::string& bytes);

// Standard base64 (RFC 4648, with padding).
std::string base64(const std::string& bytes);

// A count of hundredths as its shortest decimal text: 2048 -> "20.48",
// 10240 -> "102.4", 500 -> "5", 0 -> "0".
std::string hundredths_text(long long hundredths);

// An eDRX reading (seconds, as the driver reports them in a double that
// may carry the residue of single precision) mapped to the entry of the
// setting's table it stands for, in hundredths of a second: the cycle to
// one of the 14 cycles (5.12 to 2621.44 s), the paging time window to a
// multiple of 1.28 s (1.28 to 20.48 s).  A reading that is no entry (0 for
// a cleared record) gives the reading rounded to hundredths.
long long edrx_cycle_hundredths(double seconds);
long long edrx_ptw_hundredths(double seconds);

}  // namespace vorn_cli
