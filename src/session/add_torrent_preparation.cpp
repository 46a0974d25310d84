// Add-torrent parameters made ready on the caller's thread: checks, the torrent's own metadata
// copy, and the merge of older hosts' resume data.
#include "quillon/aux/add_torrent_preparation.hpp"

#include <algorithm>
#include <cctype>

#include "quillon/error_code.hpp"
#include "quillon/magnet_uri.hpp"
#include "quillon/read_resume_data.hpp"
#include "quillon/torrent_info.hpp"

namespace quillon::aux {

namespace {

// The flags resume data decides unless the caller overrides it.
constexpr torrent_flags_t resume_flags_mask = torrent_flags::seed_mode | torrent_flags::paused
                                              | torrent_flags::auto_managed | torrent_flags::super_seeding
                                              | torrent_flags::sequential_download;
// Pins the combined value of the flags, so a change to the mask that alters its bits stops the
// build here.
static_assert(static_cast<std::uint64_t>(resume_flags_mask) == 0x331);

template <typename T>
void append(std::vector<T>& to, std::vector<T> const& from)
{
    to.insert(to.end(), from.begin(), from.end());
}

// Web seeds of one kind: replaced (and marked as overriding the torrent's) unless merging.
void merge_web_seeds(std::vector<std::string>& mine, std::vector<std::string> const& resumed, add_torrent_params& p)
{
    // With no seeds in the resume data, the caller's list and flags stay as they are.
    if (resumed.empty()) return;
    bool const merge = bool(p.flags & torrent_flags::merge_resume_http_seeds);
    if (!merge)
    {
        mine.clear();
        p.flags |= torrent_flags::override_web_seeds;
    }
    append(mine, resumed);
}

} // namespace

// The size test must come first, since this form of std::equal does not know where url ends. The
// cast is needed because tolower is undefined for negative values. "MAGNET:?" matches.
bool is_magnet_link(std::string_view url) noexcept
{
    constexpr std::string_view scheme = "magnet:";
    return url.size() >= scheme.size() && std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
               return a == std::tolower(static_cast<unsigned char>(b));
           });
}

void parse_magnet_link(std::string_view url, add_torrent_params& p, error_code& ec)
{
    if (!is_magnet_link(url))
    {
        ec = errors::unsupported_url_protocol;
        return;
    }
    std::string lower_scheme(url);
    // Lowers just the 6 letters of "magnet", which the check above has shown to be there; the rest
    // of the link keeps its case. Using a copy also matters when url views p.url, as the parser is
    // handed p to fill.
    std::transform(lower_scheme.begin(), lower_scheme.begin() + 6, lower_scheme.begin(),
                   [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); });
    parse_magnet_uri(lower_scheme, p, ec);
}

void prepare_add_torrent_params(add_torrent_params& p)
{
    if (p.save_path.empty()) throw_error(errors::invalid_save_path);
    // The single info_hash is used only when neither info_hashes nor metadata identifies the
    // torrent.
    if (!p.info_hashes.has_v1() && !p.info_hashes.has_v2() && !p.ti) p.info_hashes.v1 = p.info_hash;
    // From here on p holds its own torrent_info, so changes made through it do not reach the
    // object the caller passed in.
    if (p.ti) p.ti = std::make_shared<torrent_info>(*p.ti);
}

void merge_deprecated_resume_data(add_torrent_params& p)
{
    if (p.resume_data.empty()) return;
    error_code ec;
    add_torrent_params resumed = read_resume_data(p.resume_data, ec, decode_limits{});
    // Undecodable resume data is ignored without telling the caller, and p is still unchanged at
    // this point.
    if (ec) return;

    if ((p.flags & torrent_flags::use_resume_save_path) && !resumed.save_path.empty()) p.save_path = resumed.save_path;
    if (!p.ti) p.ti = resumed.ti;

    if (!resumed.trackers.empty())
    {
        // Tiers match trackers by index, so the caller's list is brought to the same length before
        // both grow. With 3 trackers and 1 tier, two zeros are added; otherwise the resumed tiers
        // would land on the caller's trackers.
        p.tracker_tiers.resize(p.trackers.size(), 0);
        for (std::size_t i = 0; i < resumed.trackers.size(); ++i)
        {
            p.trackers.push_back(resumed.trackers[i]);
            p.tracker_tiers.push_back(i < resumed.tracker_tiers.size() ? resumed.tracker_tiers[i] : 0);
        }
        if (!(resumed.flags & torrent_flags::merge_resume_trackers)) p.flags |= torrent_flags::override_trackers;
    }
    merge_web_seeds(p.url_seeds, resumed.url_seeds, p);
    merge_web_seeds(p.http_seeds, resumed.http_seeds, p);

    // These resumed values, down to renamed_files, replace the caller's even when they are empty
    // or zero.
    p.total_uploaded = resumed.total_uploaded;
    p.total_downloaded = resumed.total_downloaded;
    p.active_time = resumed.active_time;
    p.finished_time = resumed.finished_time;
    p.seeding_time = resumed.seeding_time;
    p.added_time = resumed.added_time;
    p.completed_time = resumed.completed_time;
    p.last_seen_complete = resumed.last_seen_complete;
    p.num_complete = resumed.num_complete;
    p.num_incomplete = resumed.num_incomplete;
    p.num_downloaded = resumed.num_downloaded;
    p.last_download = resumed.last_download;
    p.last_upload = resumed.last_upload;
    p.url = resumed.url;
    p.peers = resumed.peers;
    p.banned_peers = resumed.banned_peers;
    p.unfinished_pieces = resumed.unfinished_pieces;
    p.have_pieces = resumed.have_pieces;
    p.verified_pieces = resumed.verified_pieces;
    p.piece_priorities = resumed.piece_priorities;
    p.renamed_files = resumed.renamed_files;

    // With override_resume_data the caller's limits and flags stand, and resumed file priorities
    // merely fill an empty list. Otherwise the resumed limits win.
    if (p.flags & torrent_flags::override_resume_data)
    {
        if (p.file_priorities.empty()) p.file_priorities = resumed.file_priorities;
    }
    else
    {
        p.max_uploads = resumed.max_uploads;
        p.max_connections = resumed.max_connections;
        p.upload_limit = resumed.upload_limit;
        p.download_limit = resumed.download_limit;
        p.trackerid = resumed.trackerid;
        if (!resumed.file_priorities.empty()) p.file_priorities = resumed.file_priorities;
        // Takes the masked bits from the resume data and keeps the caller's others: 0x401 with
        // resumed 0x010 gives 0x400 | 0x010 = 0x410. Override flags set earlier are not named in
        // the mask and so survive.
        p.flags = (p.flags & ~resume_flags_mask) | (resumed.flags & resume_flags_mask);
    }

    // Has to follow the assignment of p.url above, because it is the resumed link that is
    // examined. The link is cleared once parsed, and kept if parsing fails.
    if (p.info_hash.is_all_zeros() && is_magnet_link(p.url))
    {
        error_code magnet_error;
        parse_magnet_link(p.url, p, magnet_error);
        if (!magnet_error) p.url.clear();
    }
}

} // namespace quillon::aux
