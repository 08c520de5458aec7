// Login addresses: Quintorb::URL. Whatever the text, the parts it gives are
// of the forms the address expression allows, and a text that yields a host
// names nothing that a login would connect to other than that host.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "FuzzSupport.h"
#include "Helpers.h"

namespace {

bool onlyHostCharacters(const std::string& host)
{
    for (char c : host) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '.' && c != '-') return false;
    }
    return true;
}

bool onlyDigits(const std::string& text)
{
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const Quintorb::URL url(text);
        FUZZ_CHECK(onlyHostCharacters(url.Host()));
        FUZZ_CHECK(url.Port().size() <= 5 && onlyDigits(url.Port()));
        FUZZ_CHECK(url.Part().empty() || url.Part()[0] == '/' || url.Part()[0] == '\\');
        FUZZ_CHECK(url.Query().find('#') == std::string::npos);
        FUZZ_CHECK(url.Userinfo().find('@') == std::string::npos);
        // Every part is a piece of the text.
        for (const std::string& part : {url.Scheme(), url.Userinfo(), url.Host(), url.Port(),
                                        url.Part(), url.Query(), url.Fragment()}) {
            FUZZ_CHECK(text.find(part) != std::string::npos);
        }
    } catch (const std::runtime_error&) {
        // The expression engine gives up on some texts; the access library
        // turns that into QAC_UNKNOWN_ERROR without connecting anywhere.
    }
    return 0;
}
