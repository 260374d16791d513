#pragma once
// Errors are values returned beside results; they carry an English text and,
// for a refused PKCS#11 call, its return code, by which callers decide.

#include <optional>
#include <string>
#include <utility>
#include <variant>

struct Error {
    std::string message;
    unsigned long ckr = 0;  // the CK_RV of a refused PKCS#11 call; 0 (CKR_OK) for any other error
};

// The outcome of an operation without a result.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error e) : error_(std::move(e)) {}
    static Status success() { return {}; }

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *error_; }

private:
    std::optional<Error> error_;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error e) : v_(std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    const Error& error() const { return std::get<1>(v_); }
    Status status() const { return ok() ? Status::success() : Status(error()); }

private:
    std::variant<T, Error> v_;
};
