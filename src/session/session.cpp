// The session object: building and starting the engine, its network thread, and tearing it down.
#include "quillon/session.hpp"

#include <boost/asio/io_context.hpp>

#include "quillon/aux/dht_settings_fields.hpp"
#include "quillon/aux/session_impl.hpp"
#include "quillon/extensions.hpp"

namespace quillon {

namespace {

// Runs the loop until it has no work left. Nothing escapes: what a handler throws goes to the
// session's fatal-error handler and the loop goes on.
void network_thread(std::shared_ptr<boost::asio::io_context> ios, std::weak_ptr<aux::session_impl> impl)
{
    aux::set_thread_name("quillon-network");
    for (;;)
    {
        try
        {
            ios->run();
            break;
        }
        catch (std::exception const& e)
        {
            if (auto s = impl.lock()) s->on_exception(e);
        }
        catch (...)
        {
            if (auto s = impl.lock()) s->on_exception(std::runtime_error("unknown exception"));
        }
    }
    // From here on synchronous calls fail instead of waiting for a loop that will not run.
    if (auto s = impl.lock()) s->mark_loop_finished();
}

// A legacy DHT field enters the pack only when it differs from its default and the pack has no
// value of its own.
void copy_legacy_dht_settings(dht::dht_settings const& legacy, settings_pack& pack)
{
    dht::dht_settings const defaults;
    for (aux::dht_settings_field const& f : aux::dht_settings_fields)
    {
        if (pack.has_val(f.setting)) continue;
        std::visit(
            [&](auto member) {
                if (legacy.*member == defaults.*member) return;
                if constexpr (std::is_same_v<decltype(member), bool dht::dht_settings::*>)
                    pack.set_bool(f.setting, legacy.*member);
                else
                    pack.set_int(f.setting, legacy.*member);
            },
            f.member);
    }
}

session_params legacy_params(fingerprint const& print, session_flags_t flags, alert_category_t alert_mask)
{
    settings_pack pack;
    pack.set_int(settings_pack::alert_mask, static_cast<int>(static_cast<std::uint32_t>(alert_mask)));
    pack.set_str(settings_pack::peer_fingerprint, print.to_string());
    if (!(flags & session_flags::start_default_features))
    {
        pack.set_bool(settings_pack::enable_upnp, false);
        pack.set_bool(settings_pack::enable_natpmp, false);
        pack.set_bool(settings_pack::enable_lsd, false);
        pack.set_bool(settings_pack::enable_dht, false);
    }
    if (flags & session_flags::add_default_plugins) return session_params(std::move(pack));
    return session_params(std::move(pack), {});
}

} // namespace

session::session() : session(session_params()) {}

session::session(session_params&& params) { start(params.flags, std::move(params)); }

session::session(session_params const& params)
{
    session_params copy(params);
    start(copy.flags, std::move(copy));
}

session::session(fingerprint const& print, session_flags_t flags, alert_category_t alert_mask)
{
    start(flags, legacy_params(print, flags, alert_mask));
}

void session::start(session_flags_t flags, session_params&& params)
{
    m_io_service = std::make_shared<boost::asio::io_context>(1);
    copy_legacy_dht_settings(params.dht_settings, params.settings);

    m_impl = std::make_shared<aux::session_impl>(*m_io_service, params.settings, std::move(params.disk_io_constructor),
                                                 flags);
    session_handle::m_impl = m_impl;

    for (auto const& ext : params.extensions)
    {
        ext->load_state(params.ext_state);
        m_impl->add_ses_extension(ext);
    }

    m_impl->set_dht_state(std::move(params.dht_state));
    m_impl->set_dht_storage(std::move(params.dht_storage_constructor));
    if (!params.ip_filter.empty()) m_impl->set_ip_filter(std::make_shared<ip_filter>(std::move(params.ip_filter)));

    // Queues init, so it is the loop's first handler.
    m_impl->start_session();

    m_thread = std::make_shared<std::thread>(network_thread, m_io_service, std::weak_ptr<aux::session_impl>(m_impl));
}

void session::call_abort()
{
    // The host is never called back from here on.
    m_impl->alerts().set_notify_function({});
    m_impl->dispatch_abort();
}

session::~session()
{
    if (m_impl) call_abort();
    if (m_thread && m_thread.use_count() == 1) m_thread->join();

    // A call that raced the end of the loop may still hold the engine, on its own thread, or have
    // left a handler behind the loop's end. Such handlers run here and do nothing. The event loop
    // must outlive the engine's timers, so it goes only once the engine's destruction, wherever
    // it ran, is complete.
    if (m_impl)
    {
        std::weak_ptr<void> const alive = m_impl->lifetime();
        m_impl.reset();
        while (!alive.expired())
        {
            m_io_service->restart();
            m_io_service->poll();
            if (!alive.expired()) std::this_thread::yield();
        }
    }
    m_thread.reset();
    m_io_service.reset();
}

} // namespace quillon
