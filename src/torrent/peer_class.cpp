// Peer classes, their pool and the sets of classes connections belong to.
#include "quillon/aux/peer_class.hpp"
#include "quillon/aux/peer_class_set.hpp"

#include <algorithm>

namespace quillon::aux {

namespace {

// Negative is unlimited; a few bytes a second would stall a connection, so 10 is the least limit.
int clamp_limit(int limit)
{
    if (limit < 0) return 0;
    if (limit > 0 && limit < 10) return 10;
    return std::min(limit, 2147483646);
}

int clamp_class_priority(int priority) { return std::clamp(priority, 1, 255); }

} // namespace

void peer_class::set_info(peer_class_info const& info)
{
    ignore_unchoke_slots = info.ignore_unchoke_slots;
    connection_limit_factor = info.connection_limit_factor;
    label = info.label;
    channel[0].set_limit(clamp_limit(info.upload_limit));
    channel[1].set_limit(clamp_limit(info.download_limit));
    priority = {clamp_class_priority(info.upload_priority), clamp_class_priority(info.download_priority)};
}

peer_class_info peer_class::get_info() const
{
    peer_class_info info;
    info.ignore_unchoke_slots = ignore_unchoke_slots;
    info.connection_limit_factor = connection_limit_factor;
    info.label = label;
    info.upload_limit = channel[0].throttle();
    info.download_limit = channel[1].throttle();
    info.upload_priority = priority[0];
    info.download_priority = priority[1];
    return info;
}

peer_class_t peer_class_pool::new_peer_class(std::string label)
{
    if (!m_free_list.empty())
    {
        peer_class_t const id = m_free_list.back();
        m_free_list.pop_back();
        m_classes[id].emplace(std::move(label));
        return id;
    }
    m_classes.emplace_back(std::in_place, std::move(label));
    return peer_class_t(m_classes.size() - 1);
}

void peer_class_pool::incref(peer_class_t id)
{
    if (peer_class* c = at(id)) ++c->references;
}

void peer_class_pool::decref(peer_class_t id)
{
    peer_class* c = at(id);
    if (c == nullptr || --c->references > 0) return;
    m_classes[id].reset();
    m_free_list.push_back(id);
}

peer_class* peer_class_pool::at(peer_class_t id)
{
    if (id >= m_classes.size() || !m_classes[id]) return nullptr;
    return &*m_classes[id];
}

peer_class const* peer_class_pool::at(peer_class_t id) const { return const_cast<peer_class_pool*>(this)->at(id); }

void peer_class_set::add_class(peer_class_pool& pool, peer_class_t id)
{
    if (has_class(id) || m_size >= max_classes) return;
    m_class[m_size++] = id;
    pool.incref(id);
}

void peer_class_set::remove_class(peer_class_pool& pool, peer_class_t id)
{
    auto const end = m_class.begin() + m_size;
    auto const it = std::find(m_class.begin(), end, id);
    if (it == end) return;
    *it = m_class[m_size - 1u];
    --m_size;
    pool.decref(id);
}

bool peer_class_set::has_class(peer_class_t id) const
{
    return std::find(m_class.begin(), m_class.begin() + m_size, id) != m_class.begin() + m_size;
}

} // namespace quillon::aux
