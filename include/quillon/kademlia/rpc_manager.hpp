// Pending DHT queries: transaction ids, matching replies to their observers, timeouts, and the
// pool the observers live in.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <unordered_map>

#include <boost/asio/ip/udp.hpp>
#include <boost/pool/pool.hpp>

#include "quillon/aux/listen_socket_handle.hpp"
#include "quillon/kademlia/dht_clock.hpp"
#include "quillon/kademlia/node_id.hpp"
#include "quillon/kademlia/observer.hpp"

namespace quillon {

class entry;
class settings_interface;

namespace dht {

class dht_logger;
class routing_table;
class socket_manager;
struct msg;

// Room per pool slot: the largest observer type with its shared-pointer bookkeeping.
inline constexpr std::size_t observer_storage_size = 160;

// The pool's blocks come from the scalar global allocation functions, as every other allocation.
struct observer_pool_memory
{
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;

    static char* malloc(size_type bytes) { return static_cast<char*>(::operator new(bytes, std::nothrow)); }
    static void free(char* block) { ::operator delete(block); }
};

// The slots of one manager's observers. It goes with the manager, or with the last observer when
// a lookup still holds some after the manager is gone.
class observer_pool
{
public:
    observer_pool() = default;
    observer_pool(observer_pool const&) = delete;
    observer_pool& operator=(observer_pool const&) = delete;

    // Null when no memory can be had.
    void* allocate() noexcept;
    void free(void* slot) noexcept;
    // The manager lets go; the pool lives on while observers do.
    void release() noexcept;
    int allocated() const noexcept { return int(m_allocated); }

private:
    ~observer_pool() = default;

    // Grows by 10 slots whenever it runs out, without bound.
    boost::pool<observer_pool_memory> m_slots{observer_storage_size, 10, 10};
    std::uint32_t m_allocated : 31 = 0;
    std::uint32_t m_released : 1 = 0;
};

class rpc_manager
{
public:
    // The table, the socket manager and the logger outlive the manager; observers may outlive it.
    rpc_manager(node_id const& our_id, settings_interface const& settings, routing_table& table,
                aux::listen_socket_handle sock, socket_manager* sock_man, dht_logger* log,
                clock_function now = &clock_type::now);
    // Every pending observer that is not done yet fails, and its lookup is marked aborted.
    ~rpc_manager();
    rpc_manager(rpc_manager const&) = delete;
    rpc_manager& operator=(rpc_manager const&) = delete;

    // A new T(args...) in a pool slot; empty when no memory can be had.
    template <typename T, typename... Args>
    std::shared_ptr<T> allocate_observer(Args&&... args);

    int num_allocated_observers() const noexcept { return m_pool->allocated(); }

    // Completes the query (our id, transaction id, "ro", "want") and sends it; true when sent,
    // and then the observer waits for the reply.
    bool invoke(entry& e, boost::asio::ip::udp::endpoint const& target, observer_ptr o);

    // A reply or an error. True when the answering node entered the routing table; its id goes to
    // *id once the reply was accepted.
    bool incoming(msg const& m, node_id* id);

    // Times pending queries out; returns the delay until the next call.
    time_duration tick();

    // An ICMP port-unreachable from ep fails one query to it.
    void unreachable(boost::asio::ip::udp::endpoint const& ep);

    // Sets e["id"] to our id.
    void add_our_id(entry& e) const;
    void update_node_id(node_id const& id) noexcept { m_our_id = id; }

private:
    template <typename U>
    struct pool_allocator
    {
        using value_type = U;

        explicit pool_allocator(observer_pool* p) noexcept : pool(p) {}
        template <typename V>
        pool_allocator(pool_allocator<V> const& other) noexcept : pool(other.pool)
        {}

        U* allocate(std::size_t n)
        {
            static_assert(sizeof(U) <= observer_storage_size, "observer_storage_size is too small for this observer");
            assert(n == 1);
            (void)n;
            void* slot = pool->allocate();
            if (slot == nullptr) throw std::bad_alloc();
            return static_cast<U*>(slot);
        }
        void deallocate(U* p, std::size_t) noexcept { pool->free(p); }

        template <typename V>
        bool operator==(pool_allocator<V> const& other) const noexcept
        {
            return pool == other.pool;
        }

        observer_pool* pool;
    };

    bool should_log() const;

    // Released, not deleted, by the destructor.
    observer_pool* m_pool = new observer_pool;
    std::unordered_multimap<int, observer_ptr> m_transactions;
    aux::listen_socket_handle m_sock;
    socket_manager* m_sock_man;
    dht_logger* m_log;
    settings_interface const& m_settings;
    routing_table& m_table;
    clock_function m_now;
    node_id m_our_id;
    bool m_destructing = false;
};

template <typename T, typename... Args>
std::shared_ptr<T> rpc_manager::allocate_observer(Args&&... args)
{
    try
    {
        return std::allocate_shared<T>(pool_allocator<T>(m_pool), std::forward<Args>(args)...);
    }
    catch (std::bad_alloc const&)
    {
        return {};
    }
}

} // namespace dht
} // namespace quillon
