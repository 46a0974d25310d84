// Following changes of the machine's addresses: the notifier and what a change sets off.
#include "quillon/aux/session_impl.hpp"

namespace quillon::aux {

namespace {

// The notifier holds its handlers, and the session the notifier: the handler holds the session
// only weakly.
ip_change_notifier::handler_type on_change_of(std::weak_ptr<session_impl> ses)
{
    return [ses = std::move(ses)](error_code const& ec) {
        if (auto s = ses.lock()) s->wrap(&session_impl::on_ip_change, ec);
    };
}

} // namespace

void session_impl::start_ip_notifier()
{
    if (m_settings.get_bool(settings_pack::enable_ip_notifier))
    {
        if (m_ip_notifier) return;
        m_ip_notifier = create_ip_change_notifier(m_io_context);
        m_ip_notifier->async_wait(on_change_of(weak_from_this()));
    }
    else if (m_ip_notifier)
    {
        // Taken out first, so that the cancelled handler already sees no notifier.
        auto notifier = std::move(m_ip_notifier);
        notifier->cancel();
    }
}

void session_impl::on_ip_change(error_code const& ec)
{
    if (!ec)
        session_log("received ip change from internal ip_notifier");
    else
        session_log("received error on_ip_change: %d, %s", ec.value(), ec.message().c_str());
    if (ec || m_abort || !m_ip_notifier) return;
    m_ip_notifier->async_wait(on_change_of(weak_from_this()));
    reopen_listen_sockets(false);
}

} // namespace quillon::aux
