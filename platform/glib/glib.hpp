// platform/glib: RAII owners for GLib/GObject resources (object references, GError,
// g_malloc'd memory, signal connections). Any thread; depends on GLib/GObject only.
#pragma once

#include <glib-object.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform::glib {

// Owns one reference to a GObject (or any type with g_object_ref/unref semantics).
// Construction never guesses: adopt() takes over a reference the caller already owns,
// retain() adds one of its own.
template <typename T>
class GRef {
public:
    GRef() = default;
    static GRef adopt(T* ptr) noexcept { return GRef(ptr); }
    static GRef retain(T* ptr) noexcept
    {
        if (ptr)
            g_object_ref(ptr);
        return GRef(ptr);
    }

    GRef(const GRef& other) noexcept
        : m_ptr(other.m_ptr)
    {
        if (m_ptr)
            g_object_ref(m_ptr);
    }
    GRef(GRef&& other) noexcept
        : m_ptr(std::exchange(other.m_ptr, nullptr))
    {
    }
    GRef& operator=(GRef other) noexcept
    {
        std::swap(m_ptr, other.m_ptr);
        return *this;
    }
    ~GRef() { reset(); }

    void reset() noexcept
    {
        if (auto* old = std::exchange(m_ptr, nullptr))
            g_object_unref(old);
    }
    T* get() const noexcept { return m_ptr; }
    T* operator->() const noexcept { return m_ptr; }
    explicit operator bool() const noexcept { return m_ptr != nullptr; }
    // Hands the reference to a C API that takes ownership.
    [[nodiscard]] T* release() noexcept { return std::exchange(m_ptr, nullptr); }

private:
    explicit GRef(T* ptr) noexcept
        : m_ptr(ptr)
    {
    }
    T* m_ptr = nullptr;
};

// Owns a GError; pass out_param() to functions that take GError**.
class GErrorPtr {
public:
    GErrorPtr() = default;
    GErrorPtr(const GErrorPtr&) = delete;
    GErrorPtr& operator=(const GErrorPtr&) = delete;
    GErrorPtr(GErrorPtr&& other) noexcept
        : m_error(std::exchange(other.m_error, nullptr))
    {
    }
    ~GErrorPtr() { g_clear_error(&m_error); }

    GError** out_param() noexcept
    {
        g_clear_error(&m_error);
        return &m_error;
    }
    GError* get() const noexcept { return m_error; }
    GError* operator->() const noexcept { return m_error; }
    explicit operator bool() const noexcept { return m_error != nullptr; }
    std::string message() const { return m_error ? m_error->message : std::string(); }
    bool matches(GQuark domain, int code) const noexcept
    {
        return g_error_matches(m_error, domain, code);
    }

private:
    GError* m_error = nullptr;
};

// Owns memory from g_malloc (strings returned as "transfer full").
class GCharPtr {
public:
    GCharPtr() = default;
    explicit GCharPtr(gchar* str) noexcept
        : m_str(str)
    {
    }
    GCharPtr(const GCharPtr&) = delete;
    GCharPtr& operator=(const GCharPtr&) = delete;
    GCharPtr(GCharPtr&& other) noexcept
        : m_str(std::exchange(other.m_str, nullptr))
    {
    }
    ~GCharPtr() { g_free(m_str); }
    const gchar* get() const noexcept { return m_str; }
    explicit operator bool() const noexcept { return m_str != nullptr; }
    std::string str() const { return m_str ? m_str : std::string(); }

private:
    gchar* m_str = nullptr;
};

// Owns what a GLib function frees: Owned<GVariant, g_variant_unref>, Owned<gchar*, g_strfreev>.
template <auto Free>
struct FreeWith {
    template <typename T>
    void operator()(T* ptr) const noexcept
    {
        Free(ptr);
    }
};
template <typename T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

// A signal connection that is disconnected when this object goes away (unless the
// instance died first, which the weak pointer notices).
class SignalConnection {
public:
    SignalConnection() = default;
    SignalConnection(gpointer instance, gulong handler_id);
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;
    SignalConnection(SignalConnection&& other) noexcept;
    SignalConnection& operator=(SignalConnection&& other) noexcept;
    ~SignalConnection() { disconnect(); }
    void disconnect() noexcept;

private:
    gpointer m_instance = nullptr;
    gulong m_id = 0;
};

// The connections one object makes to signals of others, all disconnected when it goes away.
class Connections {
public:
    template <typename Callback>
    void connect(gpointer instance, const char* signal, Callback callback, gpointer data)
    {
        m_items.emplace_back(instance,
            g_signal_connect(instance, signal, reinterpret_cast<GCallback>(callback), data));
    }
    // After the instance's own handler: sees only what that handler left alone.
    template <typename Callback>
    void connect_after(gpointer instance, const char* signal, Callback callback, gpointer data)
    {
        m_items.emplace_back(instance,
            g_signal_connect_after(instance, signal, reinterpret_cast<GCallback>(callback), data));
    }
    void disconnect_all() noexcept { m_items.clear(); }

private:
    std::vector<SignalConnection> m_items;
};

} // namespace platform::glib
