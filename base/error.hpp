#pragma once
// One error value with a chain of context messages, outermost first.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

class Error {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // The operating system's error text for errno value `err`.
    static Error from_errno(int err);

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
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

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
