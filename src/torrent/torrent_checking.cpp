// Making a torrent with metadata ready to transfer: its storage, the check of its files against
// the resume data or piece by piece against the hashes, a forced recheck and leaving seed mode.
#include "quillon/aux/torrent.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/file_link_resolver.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/hex.hpp"
#include "quillon/peer_connection_interface.hpp"
#include "quillon/settings_pack.hpp"
#include "quillon/storage_alerts.hpp"
#include "quillon/torrent_alerts.hpp"
#include "quillon/extensions.hpp"

namespace quillon::aux {

namespace {

// Piece counts and sizes a torrent can hold.
constexpr int max_pieces = std::numeric_limits<int>::max() - 1;
// The unit in which a piece's blocks are counted, both for the size limit in init() and for the
// memory budget in start_checking.
constexpr int max_block_size = piece_picker::default_block_size;

// Progress in parts per million is kept in 20 bits.
constexpr int max_progress_ppm = 1000000;

// Reading a missing or short file is not a check error: its pieces are simply not had.
bool missing_or_short(error_code const& ec)
{
    // not_a_directory arises when a parent in the path is a plain file, so the wanted file cannot
    // exist either. The last two codes stand for a file that ends before the piece does.
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory
           || ec == boost::asio::error::eof || ec == errors::make_error_code(errors::file_too_short);
}

// A negative limit means no limit: -1 becomes the largest int and so never wins the std::min in
// on_piece_hashed over a real limit.
int nonnegative_or_max(int v) { return v < 0 ? std::numeric_limits<int>::max() : v; }

// Whether `b` is `a` with at most other names: the same files at the same sizes.
bool same_files_but_names(file_storage const& a, file_storage const& b)
{
    // Files are compared by index, so the same files in another order match only if the sizes
    // happen to line up.
    if (a.num_files() != b.num_files()) return false;
    for (auto const index : a.file_range())
        if (a.file_size(index) != b.file_size(index)) return false;
    return true;
}

// A connection made before the metadata learns the piece count, which sends the peer what we have,
// then weighs the peer's pieces, which may say INTERESTED: the bitfield-type message goes first.
// False when the connection is closing.
bool set_up_with_metadata(peer_connection_interface& c)
{
    // Asked again after each step, because sending a message can close the connection and the next
    // step is not for a closing one.
    if (c.is_disconnecting()) return false;
    c.resize_have_bitfield();
    if (c.is_disconnecting()) return false;
    c.init();
    return !c.is_disconnecting();
}

} // namespace

// Refuses impossible sizes, gathers the renames, builds the storage, sets up waiting connections
// and the picker, and then hands the resume data to the disk check. check_resume_data carries on
// from there.
void torrent::init()
{
    // Without metadata this does nothing and can be called again later. A torrent refused below
    // also keeps m_torrent_initialized false and has no storage.
    if (m_torrent_initialized || !m_torrent_file->is_valid()) return;
    // The empty parameters spare the code below its null tests. The reference p is good only until
    // check_resume_data runs, since that frees m_add_torrent_params.
    add_torrent_params const no_params;
    add_torrent_params const& p = m_add_torrent_params ? *m_add_torrent_params : no_params;
    torrent_info const& ti = *m_torrent_file;
    debug_log("init torrent: %s", ti.name().c_str());

    auto const num_files = std::size_t(ti.num_files());
    // With default_dont_download, 3 saved priorities for 5 files leave files 3 and 4 at
    // dont_download. Without the flag the vector stays short.
    if (m_file_priority.size() > num_files) m_file_priority.resize(num_files);
    if (m_file_priority.size() < num_files && (p.flags & torrent_flags::default_dont_download))
        m_file_priority.resize(num_files, dont_download);

    // A certificate given with the add goes before the one in the metadata, and m_ssl_torrent
    // keeps init_ssl from running a second time.
    std::string_view const root_certificate = p.root_certificate.empty() ? ti.ssl_cert() : p.root_certificate;
    if (!root_certificate.empty() && !m_ssl_torrent)
    {
        m_ssl_torrent = true;
        init_ssl(root_certificate);
    }

    int const num_pieces = ti.num_pieces();
    int const piece_length = ti.piece_length();
    // The zero value means no fault, and the first test that fails decides the error. The block
    // count rounds up, in 64 bits so that a large piece length cannot overflow: a piece one byte
    // longer than 4 blocks counts as 5.
    errors::error_code_enum invalid{};
    if (num_pieces > max_pieces)
        invalid = errors::too_many_pieces_in_torrent;
    else if (num_pieces == 0)
        invalid = errors::torrent_invalid_length;
    else if ((std::int64_t(piece_length) + max_block_size - 1) / max_block_size > piece_picker::max_blocks_per_piece)
        invalid = errors::invalid_piece_size;
    if (invalid != errors::error_code_enum{})
    {
        set_error(errors::make_error_code(invalid), error_file_none);
        pause();
        return;
    }

    // The resume names come second, so they are laid over names from the metadata. Both must be in
    // m_renamed_files before construct_storage passes it to the disk.
    import_metadata_renames();
    apply_resume_renames(p);
    construct_storage();

    if (m_share_mode) m_file_priority.assign(num_files, dont_download);

    // files_checked tests and sets the same flag, so the connections are set up in one of the two
    // places and not in both.
    if (!m_connections_initialized)
    {
        m_connections_initialized = true;
        // No picker exists yet: the one made below counts what each of them announced, once.
        std::vector<peer_connection_interface*> const connections = m_connections;
        for (auto* c : connections) set_up_with_metadata(*c);
    }

    // The picker, once made, takes the file priorities.
    if (!m_file_priority.empty()) need_picker();

    if (!p.piece_priorities.empty())
    {
        auto const count = std::min(p.piece_priorities.size(), std::size_t(num_pieces));
        for (std::size_t i = 0; i < count; ++i)
        {
            // The saved priority is read as an unsigned byte and capped, so 200 becomes 7.
            int const prio = std::min(int(static_cast<std::uint8_t>(p.piece_priorities[i])), 7);
            // Default priority is no reason to make a picker. Once there is one, the default is
            // applied too, because the file priorities may have given the piece another value.
            if (prio == int(static_cast<std::uint8_t>(default_priority)) && !m_picker) continue;
            need_picker();
            m_picker->set_piece_priority(piece_index_t(int(i)), prio);
        }
        update_gauge();
    }

    // In seed mode the pieces are taken as had without hashing, so no picker is made for them
    // here.
    if (m_seed_mode)
    {
        set_have_all(true);
        update_gauge();
        update_state_list();
        update_want_tick();
    }
    else
        need_picker();

    // Set before the check, because with no_verify_files check_resume_data runs right here and
    // moves the state on itself.
    set_state(torrent_status::checking_resume_data);

    if (p.flags & torrent_flags::no_verify_files)
        check_resume_data({}, storage_error());
    else
    {
        // The disk thread gets a bare pointer to the parameters, so they must live until the
        // handler has run. force_recheck frees them too, but it returns early in the state set
        // above. The handler's shared pointer keeps the torrent itself alive.
        m_ses.disk_thread().async_check_files(
            m_storage.index(), m_add_torrent_params.get(), related_file_links(),
            [self = shared_from_this()](disk_status_t status, storage_error const& error) {
                self->check_resume_data(status, error);
            });
        debug_log("init, async_check_files");
    }

    update_want_peers();
    update_want_tick();
    release_picker_if_seed();
    m_torrent_initialized = true;
}

void torrent::import_metadata_renames()
{
    // The storage lays this torrent's renames over the file list as the metadata gives it.
    if (!m_torrent_file->shared_renamed_files()) return;
    file_storage const& given = m_torrent_file->orig_files();
    file_storage const& renamed = m_torrent_file->files();
    // Other counts or sizes mean a remap into other files and not a rename, so nothing is
    // imported; take_remapped_layout deals with that case.
    if (!same_files_but_names(given, renamed)) return;
    for (auto const index : given.file_range())
    {
        std::string const path = renamed.file_path(index);
        if (path != given.file_path(index)) m_renamed_files.rename_file(given, index, path);
    }
}

void torrent::apply_resume_renames(add_torrent_params const& p)
{
    file_storage const& fs = storage_layout();
    std::vector<file_index_t> refused;
    for (auto const& [index, name] : p.renamed_files)
    {
        // Saved indices come from outside the torrent, so one beyond its file list is passed over.
        if (index < file_index_t(0) || index >= fs.end_file()) continue;
        if (is_refused_rename(name))
            refused.push_back(index);
        else
            m_renamed_files.rename_file(fs, index, name);
    }
    if (refused.empty()) return;
    // The host learns that a saved rename was not applied, after the add's own answer.
    boost::asio::post(m_ses.get_context(), [self = shared_from_this(), refused = std::move(refused)] {
        // The torrent may have been aborted between the post and this call.
        if (self->m_abort) return;
        for (auto const index : refused) self->refuse_rename(index);
    });
}

// apply_resume_renames and construct_storage both go through here, so the indices of saved names
// and the files of the storage refer to one list.
file_storage const& torrent::storage_layout() const
{
    return m_remapped_files ? *m_remapped_files : m_torrent_file->layout();
}

// This has an effect only on a storage built afterwards, since construct_storage reads the layout
// once when it makes one.
void torrent::take_remapped_layout()
{
    // Renames are laid over the metadata's files; a remap into other files cannot be, so the
    // storage takes the remapped files themselves.
    file_storage const& current = m_torrent_file->files();
    // Where only names differ, m_remapped_files is left alone and storage_layout falls back to the
    // metadata's layout.
    if (!m_torrent_file->is_valid() || same_files_but_names(m_torrent_file->layout(), current)) return;
    m_remapped_files = std::make_unique<file_storage const>(current);
}

void torrent::construct_storage()
{
    add_torrent_params const* p = m_add_torrent_params.get();
    // The v1 hashes can be given up only if there are v2 hashes to check against, so a v1-only
    // torrent keeps them despite the flag. check_job_flags reads the same member, which keeps the
    // storage and the hash jobs in agreement.
    m_v2_only = p && (p->flags & torrent_flags::disable_v1_hashes) && m_torrent_file->v2();
    storage_params const params{storage_layout(),
                                m_renamed_files,
                                m_save_path,
                                m_part_file_dir,
                                m_storage_mode,
                                m_file_priority,
                                m_info_hash.get_best(),
                                m_torrent_file->v1() && !m_v2_only,
                                m_torrent_file->v2()};
    m_storage.assign(m_ses.disk_thread().new_torrent(params, shared_from_this()));
}

std::vector<std::string> torrent::related_file_links() const
{
    auto const similar = m_torrent_file->similar_torrents();
    auto const collections = m_torrent_file->collections();
    if (similar.empty() && collections.empty()) return {};

    file_link_resolver resolver(m_torrent_file);
    auto const match = [&](std::shared_ptr<torrent> const& other) {
        // Only seeds are matched, because a link is of use only to a file that is there in full.
        // The torrent can turn up in its own collection and is passed over.
        if (!other || other.get() == this || !other->valid_metadata() || !other->is_seed()) return;
        resolver.match(other->m_torrent_file, other->m_renamed_files, other->m_save_path);
    };
    for (sha1_hash const& ih : similar) match(m_ses.find_torrent(info_hash_t(ih)).lock());
    for (std::string const& c : collections)
        for (auto const& t : m_ses.find_collection(c)) match(t.lock());
    return resolver.links();
}

// Called by the disk thread's handler or straight from init(). It adds the saved peers, applies or
// drops the saved pieces, and then either ends the check through files_checked or goes on to hash
// the files.
void torrent::check_resume_data(disk_status_t status, storage_error const& error)
{
    QUILLON_ASSERT_NETWORK_THREAD(m_ses);
    if (m_abort) return;
    // Applying saved state can mark the torrent as changed although it only repeats what was
    // saved, so the old value is put back at the end. The path through the catch block does not
    // restore it.
    auto const saved_need_save = m_need_save_resume_data;
    try
    {
        if ((status & disk_status::oversized_file) && alerts().should_post<oversized_file_alert>())
            alerts().emplace_alert<oversized_file_alert>(alert_origin());
        if (status & disk_status::fatal_disk_error)
        {
            // Pausing does not end the work here: fatal_disk_error is also part of full_check
            // below, so the torrent drops its pieces and goes to checking_files.
            handle_disk_error("check_resume_data", error);
            set_auto_managed(false);
            pause();
        }
        state_updated();

        add_torrent_params const* p = m_add_torrent_params.get();
        if (p != nullptr)
        {
            std::string const added = add_resume_peers(p->peers);
            if (should_log())
                debug_log("resume-checked add_peer() [ %s] connect-candidates: %d", added.c_str(),
                          m_peer_list ? m_peer_list->num_connect_candidates() : -1);
            // A peer needs an entry in the peer list before it can be banned, and add_peer may
            // return none.
            for (auto const& ep : p->banned_peers)
                if (torrent_peer* entry = add_peer(ep, peer_info::resume_data, {})) ban_peer(entry);
            if (!p->peers.empty() || !p->banned_peers.empty()) update_want_peers();
            if (m_peer_list && m_peer_list->num_peers() > 0)
                debug_log("resume added peers (total peers: %d)", m_peer_list->num_peers());
        }

        bool const full_check =
            bool(status & (disk_status::fatal_disk_error | disk_status::need_full_check | disk_status::file_exist));
        // A torrent added without resume data can need a full check as well, but then there was
        // nothing to reject and no alert is posted.
        if ((full_check || error) && p != nullptr && contains_resume_data(*p)
            && alerts().should_post<fastresume_rejected_alert>())
            alerts().emplace_alert<fastresume_rejected_alert>(alert_origin(), error.ec, resolve_filename(error.file()),
                                                              error.operation);
        if (should_log())
        {
            if (!full_check && !error)
                debug_log("fastresume data accepted");
            else
                debug_log("fastresume data rejected: ret: %d (%d) op: %s file: %d %s",
                          int(static_cast<std::uint8_t>(status)), error.ec.value(), operation_name(error.operation),
                          static_cast<int>(error.file()), error.ec.message().c_str());
        }

        int const num_pieces = m_torrent_file->num_pieces();
        // Resume data that knows only the first pieces leaves the others to be hashed.
        bool const partial =
            !full_check && p != nullptr && !p->have_pieces.empty() && p->have_pieces.size() < num_pieces;
        // With 1000 pieces and 400 saved bits both counters start at 400: hashing begins at piece
        // 400, no job counts as in flight, and progress includes the saved pieces.
        if (partial)
        {
            m_checking_piece = p->have_pieces.size();
            m_num_checked_pieces = m_checking_piece;
        }

        // Once a full check is due, neither the claim to be a seed nor any piece is taken on
        // trust.
        if (full_check)
        {
            m_seed_mode = false;
            set_have_all(false);
            update_gauge();
            update_state_list();
        }
        else if (m_seed_mode)
        {
            set_have_all(true);
            update_gauge();
            update_state_list();
            if (!error && p != nullptr)
            {
                // The saved bitfield may be shorter or longer than the torrent, so only the
                // indices both have are read.
                int const count = std::min(p->verified_pieces.size(), num_pieces);
                for (piece_index_t i{0}; i < piece_index_t(count); ++i)
                    if (p->verified_pieces[i]) set_piece_verified(i);
            }
        }
        else if (!error && p != nullptr)
            apply_resume_pieces(*p);

        if (!full_check && !partial)
            files_checked();
        else
        {
            // Announcing rests while the files are hashed, and files_checked starts it again.
            stop_announcing();
            set_state(torrent_status::checking_files);
            // If the torrent may not check now, it waits in checking_files, and the auto-manager
            // is asked to look at the queue either way.
            if (should_check_files()) start_checking();
            m_ses.trigger_auto_manage();
        }
        release_picker_if_seed();
        // The last use of the parameters: p here and the reference in init() are invalid from this
        // point on.
        m_add_torrent_params.reset();
    }
    catch (...)
    {
        handle_exception();
        return;
    }
    m_need_save_resume_data = saved_need_save;
}

void torrent::apply_resume_pieces(add_torrent_params const& p)
{
    int const num_pieces = m_torrent_file->num_pieces();
    auto& stats = m_ses.stats_counters();
    // Bits past the last piece are ignored. Where there are fewer bits than pieces, the caller has
    // set the check to start at the first piece without one.
    int const had = std::min(p.have_pieces.size(), num_pieces);
    for (piece_index_t i{0}; i < piece_index_t(had); ++i)
    {
        if (!p.have_pieces[i]) continue;
        need_picker();
        m_picker->mark_had(i);
        stats.inc_stats_counter(counters::num_piece_passed, 1);
        update_gauge();
        we_have(i, true);
    }

    for (auto const& [piece, blocks] : p.unfinished_pieces)
    {
        if (piece < piece_index_t(0) || piece >= piece_index_t(num_pieces)) continue;
        if (static_cast<int>(piece) < p.have_pieces.size() && p.have_pieces[piece]) continue;
        // The picker has the piece but the have bits do not, so the list of single blocks wins:
        // the piece is taken back before its blocks are marked one by one.
        if (m_picker && m_picker->is_had(piece))
        {
            m_picker->mark_not_had(piece);
            update_gauge();
        }
        need_picker();
        // Bits past the piece's own blocks name no block of it.
        int const count = std::min(blocks.size(), m_picker->blocks_in_piece(piece));
        for (int b = 0; b < count; ++b)
            if (blocks.get_bit(b)) m_picker->mark_as_finished(piece_block{piece, b}, nullptr);
        // All blocks are there but the piece was not saved as had. No further block will arrive to
        // set off the hash check, so it is asked for here.
        if (m_picker->is_piece_finished(piece)) verify_piece(piece);
    }
}

disk_job_flags_t torrent::check_job_flags() const
{
    disk_job_flags_t flags = disk_job_flags::sequential_access | disk_job_flags::volatile_read;
    // The v1 hash is requested only if it will be compared. Block hashes for v2 have no flag here;
    // hash_for_check asks for them with the span it passes.
    if (m_torrent_file->v1() && !m_v2_only) flags |= disk_job_flags::v1_hash;
    return flags;
}

// Tops up the queue of hash jobs, and on_piece_hashed calls it again as results come in.
// m_checking_piece is the next piece to queue and m_num_checked_pieces counts the settled ones, so
// their difference is the number of jobs in flight. Both must move together whenever a piece is
// skipped.
void torrent::start_checking()
{
    try
    {
        int const piece_length = m_torrent_file->piece_length();
        // The setting counts blocks and the budget counts pieces: with checking_mem_usage 256 and
        // pieces of 16 blocks the budget is 256 / 16 = 16 pieces. A piece smaller than a block
        // counts as one block, so the budget does not exceed the setting.
        int const block = piece_length > 0 ? std::min(piece_length, max_block_size) : max_block_size;
        int const mem = settings().get_int(settings_pack::checking_mem_usage);
        // Bounded so that twice the count stays an int; the budget then covers every piece anyway.
        int const threads =
            std::clamp(settings().get_int(settings_pack::hashing_threads), 1, std::numeric_limits<int>::max() / 2);
        int budget = int(std::int64_t(mem) * block / std::max(piece_length, 1));
        // Large pieces could bring the budget to 0 and stall the check, so there are at least two
        // jobs for each hashing thread: 4 threads give no fewer than 8.
        budget = std::max(budget, 2 * threads);
        // Jobs already in flight use up part of the budget: with a budget of 16, next piece 30 and
        // 20 settled, only 6 more are queued.
        budget -= m_checking_piece - m_num_checked_pieces;
        if (budget <= 0) return;

        int const num_pieces = m_torrent_file->num_pieces();
        if (m_checking_piece >= num_pieces)
        {
            debug_log("start_checking, checking_piece >= num_pieces. %d >= %d", m_checking_piece, num_pieces);
            return;
        }
        for (; budget > 0; --budget)
        {
            // A piece that is already had needs no hashing. Raising both counters keeps the number
            // of jobs in flight right.
            while (m_picker && m_checking_piece < num_pieces && m_picker->is_had(piece_index_t(m_checking_piece)))
            {
                ++m_checking_piece;
                ++m_num_checked_pieces;
            }
            if (m_checking_piece >= num_pieces) break;
            hash_for_check(piece_index_t(m_checking_piece));
            ++m_checking_piece;
            if (m_checking_piece >= num_pieces) break;
        }
        debug_log("start_checking, m_checking_piece: %d", m_checking_piece);
    }
    catch (...)
    {
        handle_exception();
    }
}

void torrent::hash_for_check(piece_index_t piece)
{
    std::vector<sha256_hash> hashes;
    // The disk fills one hash for each v2 block of the piece. Without v2 the vector stays empty.
    if (m_torrent_file->v2()) hashes.resize(std::size_t(m_torrent_file->layout().blocks_in_piece_v2(piece)));
    // The vector's buffer stays where it is when the vector moves into the handler.
    std::span<sha256_hash> const out(hashes);
    // The generation is captured when the job is queued, so a result that arrives after a forced
    // recheck can be told from the new check's own.
    m_ses.disk_thread().async_hash(
        m_storage.index(), piece, out, check_job_flags(),
        [self = shared_from_this(), hashes = std::move(hashes),
         generation = m_checking_generation](piece_index_t p, sha1_hash const& h, storage_error const& error) mutable {
            self->on_piece_hashed(std::move(hashes), p, h, error, generation);
        });
}

void torrent::on_piece_hashed(std::vector<sha256_hash> block_hashes, piece_index_t piece, sha1_hash const& piece_hash,
                              storage_error const& error, std::uint8_t generation)
{
    QUILLON_ASSERT_NETWORK_THREAD(m_ses);
    // A stale result must be dropped before the count below, or it would settle a piece that the
    // new check has yet to hash.
    if (m_abort || m_deleted || generation != m_checking_generation) return;
    try
    {
        state_updated();
        // A failed read is counted too, as its job is no longer in flight. This comes before
        // skip_unreadable_file, which moves or clears the same counters.
        ++m_num_checked_pieces;
        if (error && !skip_unreadable_file(error)) return;

        int const num_pieces = m_torrent_file->num_pieces();
        // The product is formed in 64 bits, since it passes the int range at a few thousand
        // pieces: 500 of 2000 pieces give 250000.
        m_progress_ppm = int(std::min<std::int64_t>(std::int64_t(m_num_checked_pieces) * max_progress_ppm / num_pieces,
                                                    max_progress_ppm));

        // A piece whose file could not be read has no verdict.
        hash_verdict verdict = hash_verdict::unknown;
        if (!error)
        {
            if (settings().get_bool(settings_pack::disable_hash_checks))
                verdict = hash_verdict::pass;
            else
            {
                // Data a v1 hash refused is not offered to the hash tree.
                hash_verdict const v1 = v1_verdict(piece, piece_hash);
                hash_verdict const v2 = m_torrent_file->v2() && v1 != hash_verdict::fail
                                            ? on_blocks_hashed(piece, block_hashes)
                                            : hash_verdict::unknown;
                verdict = piece_verdict(v1, v2);
            }
        }
        if (should_log())
            debug_log("on_piece_hashed, piece: %d piece_hash: %s", static_cast<int>(piece),
                      to_hex({piece_hash.data(), piece_hash.size()}).c_str());

        if (verdict == hash_verdict::inconsistent)
        {
            handle_inconsistent_hashes(piece);
            return;
        }
        if (verdict == hash_verdict::pass)
        {
            // With m_have_all set and no picker the piece already counts as had, so there is
            // nothing to mark.
            if (m_picker || !m_have_all)
            {
                need_picker();
                m_picker->mark_had(piece);
                set_need_save_resume(resume_progress_changed);
                update_gauge();
            }
            we_have(piece, false);
        }
        else if (!error && verdict == hash_verdict::unknown)
        {
            // The block hashes cannot be judged yet; the piece is verified once they can.
            need_picker();
            int const blocks = m_picker->blocks_in_piece(piece);
            for (int b = 0; b < blocks; ++b) m_picker->mark_as_finished(piece_block{piece, b}, nullptr);
        }

        while (m_picker && m_checking_piece < num_pieces && m_picker->is_had_or_passed(piece_index_t(m_checking_piece)))
        {
            ++m_checking_piece;
            ++m_num_checked_pieces;
        }

        // The counters are cleared only after files_checked, and a later check sets its own
        // starting point.
        if (m_num_checked_pieces >= num_pieces)
        {
            debug_log("on_piece_hashed, completed");
            if (m_auto_managed)
            {
                auto const& s = settings();
                // The strictest of the three limits counts: with 3 downloads, -1 seeds and 500
                // overall the limit is 3, and a session of 4 torrents pauses this one.
                int const limit = std::min({nonnegative_or_max(s.get_int(settings_pack::active_downloads)),
                                            nonnegative_or_max(s.get_int(settings_pack::active_seeds)),
                                            nonnegative_or_max(s.get_int(settings_pack::active_limit))});
                // Let the auto-manager decide whether this one runs.
                if (m_ses.num_torrents() > limit) set_paused(true);
            }
            files_checked();
            m_checking_piece = 0;
            m_num_checked_pieces = 0;
        }
        else if (should_check_files())
        {
            // With every piece queued, the jobs still out finish the check.
            if (m_checking_piece < num_pieces)
            {
                start_checking();
                debug_log("on_piece_hashed, m_checking_piece: %d", m_checking_piece);
            }
        }
        else
        {
            debug_log("on_piece_hashed, checking paused");
            // Jobs already queued still come back after a pause. The alert waits for the last of
            // them: with next piece 120 and 118 settled, two are still out.
            if (m_checking_piece == m_num_checked_pieces && alerts().should_post<torrent_paused_alert>())
                alerts().emplace_alert<torrent_paused_alert>(alert_origin());
        }
    }
    catch (...)
    {
        handle_exception();
    }
}

// Returns true if the check can go on without the file. On any other error it stops the check,
// pauses the torrent and returns false, and the caller must then leave the counters alone.
bool torrent::skip_unreadable_file(storage_error const& error)
{
    if (missing_or_short(error.ec))
    {
        file_storage const& fs = m_torrent_file->files();
        file_index_t const file = error.file();
        // The error may name no file of the torrent; then only the piece that was read counts as
        // not had.
        if (file >= file_index_t(0) && file < fs.end_file())
        {
            // Every piece up to the one holding the file's end reads the same missing file.
            int const end_piece = static_cast<int>(fs.map_file(file, fs.file_size(file), 0).piece);
            // With piece 12 next, 5 settled and the file ending in piece 40, the counters become
            // 40 and 33, and the 7 jobs in flight stay 7. Piece 40 itself is still hashed, since
            // it may hold the start of the next file.
            if (m_checking_piece < end_piece)
            {
                m_num_checked_pieces += end_piece - m_checking_piece;
                m_checking_piece = end_piece;
            }
        }
        return true;
    }

    // Cleared before the torrent is paused, so the broken check leaves no position behind to
    // continue from.
    m_checking_piece = 0;
    m_num_checked_pieces = 0;
    if (alerts().should_post<file_error_alert>())
        alerts().emplace_alert<file_error_alert>(error.ec, resolve_filename(error.file()), error.operation,
                                                 alert_origin());
    if (should_log())
        debug_log("on_piece_hashed, fatal disk error: (%d) %s", error.ec.value(), error.ec.message().c_str());
    set_auto_managed(false);
    pause();
    set_error(error.ec, error.file());
    m_ses.trigger_auto_manage();
    return false;
}

// Each way through a check that succeeds ends here: accepted resume data, the last hashed piece,
// and a recheck that needs no hashing. It settles the state first, then wakes the connections and
// starts announcing.
void torrent::files_checked()
{
    if (m_abort)
    {
        debug_log("files_checked(), paused");
        return;
    }
    if (m_auto_managed) m_ses.trigger_auto_manage();

    if (is_seed())
    {
        // A torrent that starts complete never announces "completed".
        m_announcer.mark_complete_sent();
        if (m_state != torrent_status::finished && m_state != torrent_status::seeding) become_finished();
    }
    else
    {
        // Super seeding is for a torrent that has every piece, and the check has just shown that
        // this one does not.
        if (m_super_seeding)
        {
            m_super_seeding = false;
            set_need_save_resume(resume_state_changed);
            state_updated();
        }
        // A torrent can be finished without being a seed, when the pieces it lacks are not wanted.
        if (m_state != torrent_status::finished && is_finished()) become_finished();
    }
    if (m_state != torrent_status::finished && m_state != torrent_status::seeding && !m_seed_mode)
        set_state(torrent_status::downloading);

    if (alerts().should_post<torrent_checked_alert>()) alerts().emplace_alert<torrent_checked_alert>(alert_origin());
    for (auto const& ext : m_extensions) ext->on_files_checked();

    // The flag's old value tells whether init() has already set up these connections; only if not
    // is it done in the loop below.
    bool const were_initialized = std::exchange(m_connections_initialized, true);
    m_files_checked = true;
    update_want_tick();
    // A copy: a connection may close while it is set up or asks for blocks.
    std::vector<peer_connection_interface*> const connections = m_connections;
    for (auto* c : connections)
    {
        if (!were_initialized && !set_up_with_metadata(*c)) continue;
        if (c->should_log(peer_log_alert::info))
            c->peer_log(peer_log_alert::info, peer_log_event::ON_FILES_CHECKED, "%s", "");
        // Connections that waited for the check ask for blocks now, where the peer lets them.
        if (!c->is_interesting() || c->has_peer_choked()) continue;
        c->pick_blocks(counters::unchoke_piece_picks);
        c->send_block_requests();
    }
    start_announcing();
    maybe_connect_web_seeds();
}

// Drops all that is known about the pieces and has the disk look at the files again;
// on_force_recheck continues with the answer.
void torrent::force_recheck()
{
    if (!m_torrent_file->is_valid() || m_state == torrent_status::checking_resume_data) return;
    // A check that is running is not started over. One that is held up in the same state goes on
    // from here, and the new generation below outdates its jobs.
    if (m_state == torrent_status::checking_files && should_check_files()) return;

    clear_error();
    // Metadata the torrent refused has no storage to check.
    if (!m_storage) return;
    disconnect_all(errors::make_error_code(errors::stopping_torrent));
    update_want_peers();
    update_want_tick();
    stop_announcing();
    // The value as_seed matters: with failed, leave_seed_mode would call back into this function.
    leave_seed_mode(seed_mode_exit::as_seed);
    set_have_all(false);

    // Every job still in flight is stale from here on.
    ++m_checking_generation;
    // The file progress is rebuilt from the picker, so the picker has to be reset first.
    if (m_picker)
    {
        m_picker->resize(m_torrent_file->total_size(), m_torrent_file->piece_length());
        m_file_progress.clear();
        m_file_progress.init(*m_picker, m_torrent_file->files());
    }

    update_activity_times();
    m_files_checked = false;
    update_gauge();
    update_want_tick();
    set_state(torrent_status::checking_resume_data);
    // The largest position stands for the end of the queue.
    set_queue_position(queue_position_t(std::numeric_limits<int>::max()));
    // Saved pieces must not be applied to a recheck, so the parameters go, and the disk check
    // below gets a null pointer in their place.
    m_add_torrent_params.reset();

    disk_interface& disk = m_ses.disk_thread();
    disk.async_release_files(m_storage.index(), [] {});
    disk.async_check_files(m_storage.index(), nullptr, {},
                           [self = shared_from_this()](disk_status_t status, storage_error const& error) {
                               self->on_force_recheck(status, error);
                           });
}

// Takes the disk's answer to force_recheck: an error ends the recheck, a need to hash starts the
// check at piece 0, and otherwise files_checked ends it at once.
void torrent::on_force_recheck(disk_status_t status, storage_error const& error)
{
    try
    {
        state_updated();
        if (m_abort) return;
        if ((status & disk_status::oversized_file) && alerts().should_post<oversized_file_alert>())
            alerts().emplace_alert<oversized_file_alert>(alert_origin());
        if (error)
        {
            handle_disk_error("force_recheck", error);
            return;
        }
        debug_log("on_force_recheck: status: %x", unsigned(static_cast<std::uint8_t>(status)));
        if (status & (disk_status::fatal_disk_error | disk_status::need_full_check | disk_status::file_exist))
        {
            // The counters may still hold the position of an interrupted check, so they are reset
            // before start_checking reads them.
            m_progress_ppm = 0;
            m_checking_piece = 0;
            m_num_checked_pieces = 0;
            debug_log("on_force_recheck: starting from 0");
            set_state(torrent_status::checking_files);
            // An auto-managed torrent is paused first, and if it then may not check, the
            // auto-manager is asked to decide on its turn.
            if (m_auto_managed) pause(graceful_pause);
            if (should_check_files())
                start_checking();
            else
                m_ses.trigger_auto_manage();
        }
        else
            files_checked();
    }
    catch (...)
    {
        handle_exception();
    }
}

// With as_seed the pieces held stay as they are; with failed they are all dropped and the files
// are checked again.
void torrent::leave_seed_mode(seed_mode_exit how)
{
    if (!m_seed_mode) return;
    if (how == seed_mode_exit::failed) debug_log("*** FAILED SEED MODE, rechecking");
    debug_log("*** LEAVING SEED MODE (%s)", how == seed_mode_exit::as_seed ? "as seed" : "as non-seed");
    // Cleared before force_recheck below, whose own call of this function then returns at once and
    // does not recurse.
    m_seed_mode = false;
    update_activity_times();
    // While resume data is being checked force_recheck would refuse to run, so this branch is left
    // out in that state.
    if (how == seed_mode_exit::failed && m_state != torrent_status::checking_resume_data)
    {
        set_have_all(false);
        set_state(torrent_status::downloading);
        force_recheck();
    }
    // The record of verified pieces has a meaning only in seed mode, so it is emptied on either
    // way out.
    m_num_verified = 0;
    m_verified = bitfield();
    m_verifying = bitfield();
    set_need_save_resume(resume_state_changed);
}

} // namespace quillon::aux
