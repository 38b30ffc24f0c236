#include "crypto/openssl_error.h"

#include <openssl/err.h>

namespace pfx {

std::string drain_openssl_errors(std::string_view fallback)
{
    std::string description;
    const char* data = nullptr;
    int flags = 0;
    while (const unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        if (!description.empty())
            description += "; ";
        const char* library = ERR_lib_error_string(code);
        const char* reason = ERR_reason_error_string(code);
        if (library != nullptr) {
            description += library;
            description += ": ";
        }
        if (reason != nullptr) {
            description += reason;
        } else {
            description += "error code " + std::to_string(ERR_GET_REASON(code));
        }
        if (data != nullptr && (flags & ERR_TXT_STRING) != 0 && *data != '\0') {
            description += " (";
            description += data;
            description += ")";
        }
    }
    return description.empty() ? std::string(fallback) : description;
}

void throw_openssl_error(std::string_view what_failed)
{
    throw OpenSslError(drain_openssl_errors(what_failed));
}

CapturedErrors CapturedErrors::take()
{
    CapturedErrors captured;
    const char* data = nullptr;
    int flags = 0;
    while (const unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        const bool has_data = data != nullptr && (flags & ERR_TXT_STRING) != 0 && *data != '\0';
        captured.entries_.push_back({ERR_GET_LIB(code), ERR_GET_REASON(code), has_data ? data : "", has_data});
    }
    return captured;
}

void CapturedErrors::raise_again() const
{
    for (const Entry& entry : entries_) {
        if (entry.has_data)
            ERR_raise_data(entry.library, entry.reason, "%s", entry.data.c_str());
        else
            ERR_raise(entry.library, entry.reason);
    }
}

ErrorMark::ErrorMark()
{
    ERR_set_mark();
}
ErrorMark::~ErrorMark()
{
    ERR_pop_to_mark();
}

CleanErrorQueue::CleanErrorQueue()
{
    ERR_clear_error();
}
CleanErrorQueue::~CleanErrorQueue()
{
    ERR_clear_error();
}

}  // namespace pfx
