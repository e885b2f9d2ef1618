#pragma once
// Ownership helpers for GLib values: unique pointers with one deleter per GLib family, a
// reference wrapper for GObjects that says whether it adopts or takes its reference, and a
// signal connection that disconnects when it goes away.

#include <glib-object.h>

#include <memory>
#include <utility>

namespace kivo::webshell::gtk {

struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};
struct GErrorDeleter {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GBytesDeleter {
    void operator()(GBytes* b) const { g_bytes_unref(b); }
};

using GCharPtr = std::unique_ptr<char, GFreeDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
using GBytesPtr = std::unique_ptr<GBytes, GBytesDeleter>;

// A strong reference to a GObject.
template <typename T>
class ObjectRef {
public:
    ObjectRef() = default;
    // Takes ownership of a reference the caller already holds (transfer full).
    static ObjectRef adopt(T* object) {
        ObjectRef ref;
        ref.m_object = object;
        return ref;
    }
    // Adds a reference of its own (transfer none).
    static ObjectRef take(T* object) {
        ObjectRef ref;
        ref.m_object = object != nullptr ? static_cast<T*>(g_object_ref(object)) : nullptr;
        return ref;
    }
    ObjectRef(const ObjectRef& other) : m_object(other.m_object) {
        if (m_object != nullptr) {
            g_object_ref(m_object);
        }
    }
    ObjectRef(ObjectRef&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    ObjectRef& operator=(ObjectRef other) noexcept {
        std::swap(m_object, other.m_object);
        return *this;
    }
    ~ObjectRef() {
        if (m_object != nullptr) {
            g_object_unref(m_object);
        }
    }
    [[nodiscard]] T* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    T* m_object = nullptr;
};

// A signal handler connection, disconnected on destruction unless the instance is gone.
class SignalConnection {
public:
    SignalConnection() = default;
    SignalConnection(gpointer instance, gulong id) : m_instance(instance), m_id(id) {
        g_object_add_weak_pointer(G_OBJECT(m_instance), &m_instance);
    }
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;
    SignalConnection(SignalConnection&& other) noexcept :
        m_instance(std::exchange(other.m_instance, nullptr)), m_id(std::exchange(other.m_id, 0)) {
        if (m_instance != nullptr) {
            g_object_remove_weak_pointer(G_OBJECT(m_instance), &other.m_instance);
            g_object_add_weak_pointer(G_OBJECT(m_instance), &m_instance);
        }
    }
    SignalConnection& operator=(SignalConnection&& other) noexcept {
        if (this != &other) {
            disconnect();
            m_instance = std::exchange(other.m_instance, nullptr);
            m_id = std::exchange(other.m_id, 0);
            if (m_instance != nullptr) {
                g_object_remove_weak_pointer(G_OBJECT(m_instance), &other.m_instance);
                g_object_add_weak_pointer(G_OBJECT(m_instance), &m_instance);
            }
        }
        return *this;
    }
    ~SignalConnection() { disconnect(); }

    void disconnect() {
        if (m_instance != nullptr) {
            g_object_remove_weak_pointer(G_OBJECT(m_instance), &m_instance);
            if (m_id != 0) {
                g_signal_handler_disconnect(m_instance, m_id);
            }
            m_instance = nullptr;
        }
        m_id = 0;
    }

private:
    gpointer m_instance = nullptr;
    gulong m_id = 0;
};

} // namespace kivo::webshell::gtk
