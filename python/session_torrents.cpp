// The session's torrent methods: adding (object, dictionary and legacy forms), removing, finding,
// listing and the status queries.
#include "session_object.hpp"

#include "add_torrent_params.hpp"
#include "gil.hpp"
#include "python_error.hpp"

#include "quillon/entry.hpp"
#include "quillon/torrent_info.hpp"
#include "quillon/torrent_status.hpp"

#include <boost/python/args.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillon::python {

namespace {

namespace bp = boost::python;

constexpr char missing_save_path[] = "save_path must be set in add_torrent_params";

void require_save_path(add_torrent_params const& params, PyObject* error_type)
{
    if (params.save_path.empty()) raise_error(error_type, missing_save_path);
}

// The parameters arrive as the copy made before the lock was released, and move on.
torrent_handle add_torrent(python_session& ses, add_torrent_params params)
{
    require_save_path(params, PyExc_KeyError);
    return ses.add_torrent(std::move(params));
}

// The dictionary forms convert their dictionary once their warning is issued, with the lock held,
// and release it for the engine call only.
add_torrent_params params_from_dict(bp::dict const& dict)
{
    add_torrent_params params = dict_to_add_torrent_params(dict);
    require_save_path(params, PyExc_KeyError);
    return params;
}

torrent_handle add_torrent_dict(python_session& ses, bp::dict const& dict)
{
    add_torrent_params params = params_from_dict(dict);
    return allow_threading{[&] { return ses.add_torrent(std::move(params)); }}();
}

// resume_data None is no resume data.
torrent_handle add_torrent_legacy(python_session& ses, torrent_info const& ti, std::string const& save_path,
                                  std::optional<entry> const& resume_data, storage_mode_t storage_mode, bool paused)
{
    entry const none;
    return ses.add_torrent(ti, save_path, resume_data ? *resume_data : none, storage_mode, paused);
}

void async_add_torrent(python_session& ses, add_torrent_params params)
{
    require_save_path(params, PyExc_ValueError);
    ses.async_add_torrent(std::move(params));
}

void async_add_torrent_dict(python_session& ses, bp::dict const& dict)
{
    add_torrent_params params = params_from_dict(dict);
    allow_threading{[&] { ses.async_add_torrent(std::move(params)); }}();
}

void remove_torrent(python_session& ses, torrent_handle const& h, remove_flags_t options)
{
    ses.remove_torrent(h, options);
}

template <typename Hash>
torrent_handle find_torrent(python_session const& ses, Hash const& info_hash)
{
    return ses.find_torrent(info_hash);
}

std::vector<torrent_handle> get_torrents(python_session const& ses) { return ses.get_torrents(); }

// The predicate runs here, on the calling thread, over statuses fetched without the interpreter
// lock, which it takes back for the predicate: run on the network thread it would need that lock
// there, and wait against any thread holding it while it waits for the network thread.
std::vector<torrent_status> get_torrent_status(python_session const& ses, bp::object const& pred, status_flags_t flags)
{
    std::vector<torrent_status> statuses = ses.get_torrent_status([](torrent_status const&) { return true; }, flags);
    gil_state const locked;
    std::erase_if(statuses, [&](torrent_status const& st) {
        bp::object const status(st);
        int const truth = call_python(pred.ptr(), status.ptr(), python_result::truth);
        if (truth == -1) bp::throw_error_already_set();
        return truth == 0;
    });
    return statuses;
}

std::vector<torrent_status> refresh_torrent_status(python_session const& ses, std::vector<torrent_status> statuses,
                                                   status_flags_t flags)
{
    ses.refresh_torrent_status(&statuses, flags);
    return statuses;
}

} // namespace

torrent_handle add_magnet_uri(session_handle& ses, std::string const& link, bp::dict const& dict)
{
    add_torrent_params params = params_from_dict(dict);
    return allow_threading{[&] {
        params.url = link;
        return ses.add_torrent(std::move(params));
    }}();
}

void def_add_torrent(session_class& cls)
{
    // Tried newest first: the legacy form, the parameters object, the dictionary.
    cls.def("add_torrent", deprecated(deprecation{"add_torrent(dict) is deprecated"}, &add_torrent_dict))
        .def("add_torrent", allow_threads(&add_torrent))
        .def("add_torrent", allow_threads(&add_torrent_legacy,
                                          (bp::arg("ti"), bp::arg("save"), bp::arg("resume_data") = bp::object(),
                                           bp::arg("storage_mode") = storage_mode_sparse, bp::arg("paused") = false),
                                          deprecation::of("add_torrent")))
        .def("async_add_torrent",
             deprecated(deprecation{"async_add_torrent(dict) is deprecated"}, &async_add_torrent_dict))
        .def("async_add_torrent", allow_threads(&async_add_torrent))
        .def("remove_torrent", allow_threads(&remove_torrent, (bp::arg("handle"), bp::arg("option") = 0)));
}

void def_torrent_queries(session_class& cls)
{
    cls.def("find_torrent", allow_threads(&find_torrent<sha1_hash>))
        .def("find_torrent", allow_threads(&find_torrent<sha256_hash>))
        .def("get_torrents", allow_threads(&get_torrents))
        .def("get_torrent_status",
             allow_threads(&get_torrent_status, (bp::arg("session"), bp::arg("pred"), bp::arg("flags") = 0)))
        .def("refresh_torrent_status",
             allow_threads(&refresh_torrent_status, (bp::arg("session"), bp::arg("torrents"), bp::arg("flags") = 0)));
}

} // namespace quillon::python
