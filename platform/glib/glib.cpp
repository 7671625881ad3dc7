/*
 * Ties a signal handler to an owner through a weak pointer, which GObject sets to null when the
 * instance dies, so disconnect() then finds nothing left to do.
 */
#include "platform/glib/glib.hpp"

namespace platform::glib {

SignalConnection::SignalConnection(gpointer instance, gulong handler_id)
    : m_instance(instance)
    , m_id(handler_id)
{
    if (m_instance)
        g_object_add_weak_pointer(G_OBJECT(m_instance), &m_instance);
}

SignalConnection::SignalConnection(SignalConnection&& other) noexcept
{
    *this = std::move(other);
}

SignalConnection& SignalConnection::operator=(SignalConnection&& other) noexcept
{
    if (this == &other)
        return *this;
    disconnect();
    if (other.m_instance) {
        // GObject holds the address of the field, not its value, so a move must unregister the old
        // address and register the new one.
        g_object_remove_weak_pointer(G_OBJECT(other.m_instance), &other.m_instance);
        m_instance = std::exchange(other.m_instance, nullptr);
        m_id = std::exchange(other.m_id, 0);
        g_object_add_weak_pointer(G_OBJECT(m_instance), &m_instance);
    }
    return *this;
}

void SignalConnection::disconnect() noexcept
{
    if (!m_instance)
        return;
    g_object_remove_weak_pointer(G_OBJECT(m_instance), &m_instance);
    if (m_id && g_signal_handler_is_connected(m_instance, m_id))
        g_signal_handler_disconnect(m_instance, m_id);
    m_instance = nullptr;
    m_id = 0;
}

} // namespace platform::glib
