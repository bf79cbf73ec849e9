// tarq::exception: the one failure type of the system, and its text builders.
#pragma once

#include <exception>
#include <memory>
#include <sstream>
#include <string>

namespace tarq {

class exception : public std::exception {
  public:
    // Default text is a single ":"; every standard builder appends to it.
    exception();
    explicit exception(const std::string& text);
    explicit exception(const char* text);
    exception(const exception& other);
    exception(exception&& other) noexcept;
    exception& operator=(const exception& other);
    exception& operator=(exception&& other) noexcept;
    ~exception() override;

    const char* what() const noexcept override;

    // The pending stream, created on first use; folded into the text by message().
    std::ostringstream& stream();
    const std::string& message() const;

    // ":Error in '<op>'"
    static exception error_in(const std::string& op);
    // ":Error from '<call>' (called in '<called_in>'): <detail>"; without called_in "':' <detail>".
    static exception error_from(const std::string& call, const std::string& called_in,
                                const std::string& detail);
    // detail: "<errno>, <strerror>"
    static exception error_from_errno(const std::string& call, const std::string& called_in);
    static exception error_from_errno(const std::string& call, const std::string& called_in,
                                      int err);
    // detail: "[<path>] <errno>, <strerror>"
    static exception error_from_errno_path(const std::string& call, const std::string& called_in,
                                           const std::string& path);
    static exception error_from_errno_path(const std::string& call, const std::string& called_in,
                                           const std::string& path, int err);

  private:
    void fold() const;

    mutable std::string text_;
    mutable std::unique_ptr<std::ostringstream> pending_;
};

// strerror text of errno (or of err); empty when the system has none.
std::string errno_text();
std::string errno_text(int err);

// Raised where a checked reference is built from null: the plain int 1.
[[noreturn]] void raise_null_reference();
[[noreturn]] void raise_error_in(const char* op);
[[noreturn]] void raise_errno(const char* call, const char* called_in, int err);

} // namespace tarq
