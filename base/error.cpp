/*
 * Builds errors from errno values and joins an error's context chain into one line.
 */
#include "base/error.hpp"

#include <cstring>

Error Error::from_errno(int err) {
    char buf[256];
    // This is the GNU strerror_r, which returns the text it chose; that text may not be buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return Error(fmt::format("{} (os error {})", text, err), Kind::io);
}

std::string Error::full() const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
        if (i) out += ": ";
        out += chain_[i];
    }
    return out;
}
