// Pieces with a deadline (time-critical pieces) and whole pieces read back to the host.
#include "quillon/aux/torrent.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <boost/asio/post.hpp>

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/disk_read_flags.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/peer_connection_interface.hpp"
#include "quillon/progress_alerts.hpp"

namespace quillon::aux {

namespace {

error_code cancelled() { return boost::system::errc::make_error_code(boost::system::errc::operation_canceled); }

// Shared by the block reads of one piece.
struct piece_read
{
    // The block reads fill this one buffer, each at its own offset, and the last of them to
    // complete moves it into the alert.
    std::shared_ptr<char[]> buffer;
    int size = 0;
    // Counts failed reads as well as good ones, so it reaches zero exactly when no read can still
    // write into the buffer.
    int blocks_left = 0;
    // The first failure among the blocks. Later ones do not replace it.
    error_code error;
};

} // namespace

// Keeps m_time_critical_pieces sorted by deadline, with one entry per piece, and raises the piece
// to top_priority. A call that can't be honoured is dropped silently unless alert_when_available
// asks for an answer.
void torrent::set_piece_deadline(piece_index_t p, int milliseconds, deadline_flags_t flags)
{
    if (m_abort || !m_torrent_file->is_valid() || p < piece_index_t(0)
        || p >= piece_index_t(m_torrent_file->num_pieces()))
    {
        if (flags & alert_when_available) alerts().emplace_alert<read_piece_alert>(alert_origin(), p, cancelled());
        return;
    }
    time_point const deadline = clock_type::now() + std::chrono::milliseconds(milliseconds);
    // A piece the torrent already has gets no entry. With the flag it is read back at once,
    // whatever the deadline.
    if (is_seed() || (m_picker && m_picker->is_had(p)))
    {
        if (flags & alert_when_available) read_piece(p);
        return;
    }
    // The first deadline: what the connections asked for of other pieces would only delay it.
    if (m_time_critical_pieces.empty())
        boost::asio::post(m_ses.get_context(), [self = shared_from_this()] { self->cancel_non_critical(); });

    auto const by_deadline = [](time_critical_piece const& a, time_critical_piece const& b) {
        return a.deadline < b.deadline;
    };
    auto const it = std::ranges::find(m_time_critical_pieces, p, &time_critical_piece::piece);
    bool const added = it == m_time_critical_pieces.end();
    if (!added)
    {
        // A repeated call replaces the deadline and flags but leaves first_requested alone, so the
        // time measured when the piece finishes still runs from the first request.
        it->deadline = deadline;
        it->flags = flags;
        std::ranges::stable_sort(m_time_critical_pieces, by_deadline);
    }
    else
    {
        // The lines below use m_picker without a null check, so it has to exist before they run.
        need_picker();
        time_critical_piece entry;
        entry.deadline = deadline;
        entry.flags = flags;
        entry.piece = p;
        // upper_bound places the entry behind those with an equal deadline: with deadlines of 100,
        // 200 and 300, a new 200 goes to index 2, so earlier callers keep their turn.
        m_time_critical_pieces.insert(std::ranges::upper_bound(m_time_critical_pieces, entry, by_deadline), entry);
    }
    // Read before the priority is raised. A previous value of 0 means the piece was unwanted until
    // now, which can turn a finished torrent back into one that wants data.
    int const previous = m_picker->piece_priority(p);
    bool const was_finished = is_finished();
    bool const changed = m_picker->set_piece_priority(p, static_cast<std::uint8_t>(top_priority));
    if (previous == 0)
    {
        update_gauge();
        if (changed) update_peer_interest(was_finished);
    }
    // Blocks requested before the piece had a deadline are passed to their connections here.
    // Changing an existing deadline does not repeat this.
    if (added) make_requested_blocks_time_critical(p);
}

void torrent::make_requested_blocks_time_critical(piece_index_t p)
{
    piece_picker::download_entry entry;
    m_picker->piece_info(p, entry);
    if (entry.requested == 0) return;
    auto const blocks = m_picker->blocks_of(entry);
    for (int b = 0; b < int(blocks.size()); ++b)
    {
        auto const& info = blocks[std::size_t(b)];
        // A block can still be marked requested while its peer has no connection, so both pointers
        // are tested before use.
        if (info.state != piece_picker::block_requested || info.peer == nullptr || info.peer->connection == nullptr)
            continue;
        info.peer->connection->make_time_critical({p, b});
    }
}

void torrent::reset_piece_deadline(piece_index_t p) { remove_time_critical_piece(p, false); }

// Ends the deadline of one piece, and does nothing if it has none. With alert_when_available the
// host is answered either way: a finished piece is read back, any other gets a cancelled alert.
void torrent::remove_time_critical_piece(piece_index_t p, bool finished)
{
    auto const it = std::ranges::find(m_time_critical_pieces, p, &time_critical_piece::piece);
    if (it == m_time_critical_pieces.end()) return;
    if (finished)
    {
        if (it->flags & alert_when_available) read_piece(p);
        // time_point::min() marks an entry with no recorded request. Subtracting it would feed a
        // meaningless duration into m_piece_time.
        if (it->first_requested != time_point::min())
            m_piece_time.add(
                std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - it->first_requested).count());
    }
    else if (it->flags & alert_when_available)
        alerts().emplace_alert<read_piece_alert>(alert_origin(), p, cancelled());
    // The entry does not hold the priority the piece had before its deadline, so the piece ends at
    // 1 whatever it was.
    if (m_picker) m_picker->set_piece_priority(p, 1);
    m_time_critical_pieces.erase(it);
}

void torrent::drop_unwanted_time_critical_pieces()
{
    if (!m_picker) return;
    std::erase_if(m_time_critical_pieces, [this](time_critical_piece const& entry) {
        // A piece set to priority 0 is no longer wanted, so its deadline goes too. Unlike the
        // other ways of removing an entry, this leaves the priority as it is, since 1 would make
        // the piece wanted again.
        if (m_picker->piece_priority(entry.piece) != 0) return false;
        if (entry.flags & alert_when_available)
            alerts().emplace_alert<read_piece_alert>(alert_origin(), entry.piece, cancelled());
        return true;
    });
}

void torrent::clear_time_critical()
{
    for (auto const& entry : m_time_critical_pieces)
    {
        if (entry.flags & alert_when_available)
            alerts().emplace_alert<read_piece_alert>(alert_origin(), entry.piece, cancelled());
        if (m_picker) m_picker->set_piece_priority(entry.piece, 1);
    }
    m_time_critical_pieces.clear();
}

bool torrent::have_piece(piece_index_t p) const
{
    if (!m_torrent_file->is_valid() || p < piece_index_t(0) || p >= piece_index_t(m_torrent_file->num_pieces()))
        return false;
    // Without a picker there is no record per piece: the torrent has all of them or none, as
    // m_have_all says.
    return m_picker ? m_picker->is_had(p) : m_have_all;
}

bool torrent::passed_piece(piece_index_t p) const
{
    return m_picker && p >= piece_index_t(0) && p < piece_index_t(m_torrent_file->num_pieces())
           && m_picker->is_had_or_passed(p);
}

// The outcome is reported through read_piece_alert, never by return value: at once for an error or
// an empty piece, otherwise from the completion of the last block.
void torrent::read_piece(piece_index_t p)
{
    error_code ec;
    if (m_abort || m_deleted)
        ec = cancelled();
    else if (!m_torrent_file->is_valid())
        ec = errors::make_error_code(errors::no_metadata);
    else if (!have_piece(p) && !passed_piece(p))
        ec = errors::make_error_code(errors::invalid_piece_index);
    else if (!m_storage)
        ec = cancelled();
    if (ec)
    {
        alerts().emplace_alert<read_piece_alert>(alert_origin(), p, ec);
        return;
    }

    int const size = hashed_piece_size(p);
    // With no bytes the loop below would start no read, and so no completion would ever post the
    // alert.
    if (size == 0)
    {
        alerts().emplace_alert<read_piece_alert>(alert_origin(), p, std::shared_ptr<char[]>(), 0);
        return;
    }
    auto read = std::make_shared<piece_read>();
    // nothrow turns a failed buffer allocation into a null pointer, which is reported to the host
    // as an error instead of being thrown.
    read->buffer = std::shared_ptr<char[]>(new (std::nothrow) char[std::size_t(size)]);
    if (!read->buffer)
    {
        alerts().emplace_alert<read_piece_alert>(
            alert_origin(), p, boost::system::errc::make_error_code(boost::system::errc::not_enough_memory));
        return;
    }
    read->size = size;
    int const block = std::min(m_torrent_file->piece_length(), piece_picker::default_block_size);
    // Rounds up to count a short last block. For size 40000 and block 16384 it gives 56383 / 16384
    // = 3, matching the loop's offsets 0, 16384 and 32768, the last read being 7232 bytes.
    read->blocks_left = (size + block - 1) / block;
    disk_job_flags_t const flags = disk_read_flags(settings());
    for (int offset = 0; offset < size; offset += block)
    {
        peer_request const r{p, offset, std::min(block, size - offset)};
        m_ses.disk_thread().async_read(
            m_storage.index(), r,
            [self = shared_from_this(), read, r](disk_buffer_holder buffer, storage_error const& error) {
                self->wrap_handler([&] {
                    if (error)
                    {
                        if (!read->error) read->error = error.ec;
                        self->handle_disk_error("read", error);
                    }
                    else
                        std::memcpy(read->buffer.get() + r.start, buffer.data(), std::size_t(r.length));
                    // Failed blocks get here too, so one bad read delays the alert until the
                    // others are done but can't suppress it or cause a second one.
                    if (--read->blocks_left > 0) return;
                    if (read->error)
                        self->alerts().emplace_alert<read_piece_alert>(self->alert_origin(), r.piece, read->error);
                    else
                        self->alerts().emplace_alert<read_piece_alert>(self->alert_origin(), r.piece,
                                                                       std::move(read->buffer), read->size);
                });
            },
            flags);
    }
}

} // namespace quillon::aux
