#pragma once
// One error value with a chain of context messages, outermost first, and a
// kind that callers branch on.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

class Error {
public:
    // What went wrong, for the callers that act on it; added context keeps it.
    enum class Kind : unsigned char {
        other,
        stopped,  // ended early because the work it belonged to has ended
        timeout,  // no answer within its time limit
        refused,  // not attempted: against a rule or a limit
        io,       // the operating system failed a call
        format,   // the bytes read do not have the form they must
    };

    explicit Error(std::string message, Kind kind = Kind::other) : kind_(kind) { chain_.push_back(std::move(message)); }

    // The operating system's error text for errno value `err`; kind io.
    static Error from_errno(int err);

    Kind kind() const { return kind_; }

    // Wraps this error under a new outermost message.
    Error context(std::string message) && {
        chain_.insert(chain_.begin(), std::move(message));
        return std::move(*this);
    }
    Error context(std::string message) const& {
        Error copy = *this;
        return std::move(copy).context(std::move(message));
    }

    const std::string& outermost() const { return chain_.front(); }
    // The whole chain joined with ": ", as the debug log shows it.
    std::string full() const;
    const std::vector<std::string>& messages() const { return chain_; }
    // What a user is shown: the outermost message and, when the chain is
    // longer, the innermost reason ("load pdf: pdfium error 3 (...)").
    std::string shown() const {
        const std::string& outer = chain_.front();
        const std::string& inner = chain_.back();
        if (chain_.size() == 1 || outer.ends_with(inner)) return outer;
        return outer + ": " + inner;
    }

private:
    std::vector<std::string> chain_;
    Kind kind_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error::Kind kind, std::string message) {
    return std::unexpected(Error(std::move(message), kind));
}

template <class... A>
std::unexpected<Error> fail(fmt::format_string<A...> f, A&&... args) {
    return std::unexpected(Error(fmt::format(f, std::forward<A>(args)...)));
}

inline std::unexpected<Error> fail_errno(int err, std::string context) {
    return std::unexpected(Error::from_errno(err).context(std::move(context)));
}

// Adds an outer context message to a failed result; passes success through.
template <class T>
Result<T> with_context(Result<T>&& r, std::string message) {
    if (r) return std::move(r);
    return std::unexpected(std::move(r.error()).context(std::move(message)));
}
