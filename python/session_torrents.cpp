// The session's torrent methods: adding (object, dictionary and legacy forms), removing, finding,
// listing and the status queries.
#include "session_object.hpp"

#include "add_torrent_params.hpp"
#include "converters.hpp"
#include "entry.hpp"
#include "gil.hpp"
#include "python_error.hpp"

#include "quillon/torrent_info.hpp"
#include "quillon/torrent_status.hpp"

#include <boost/python/args.hpp>
#include <boost/python/list.hpp>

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

torrent_handle add_torrent(python_session& ses, add_torrent_params const& params)
{
    require_save_path(params, PyExc_KeyError);
    allow_threading_guard const unlocked;
    return ses.add_torrent(params);
}

torrent_handle add_torrent_dict(python_session& ses, bp::dict const& dict)
{
    warn_deprecated("add_torrent(dict) is deprecated");
    add_torrent_params params = dict_to_add_torrent_params(dict);
    require_save_path(params, PyExc_KeyError);
    allow_threading_guard const unlocked;
    return ses.add_torrent(std::move(params));
}

// resume_data None is no resume data.
torrent_handle add_torrent_legacy(python_session& ses, torrent_info const& ti, std::string const& save_path,
                                  bp::object const& resume_data, storage_mode_t storage_mode, bool paused)
{
    warn_deprecated("add_torrent() is deprecated");
    entry const resume = resume_data.is_none() ? entry() : entry_from_python(resume_data.ptr());
    allow_threading_guard const unlocked;
    return ses.add_torrent(ti, save_path, resume, storage_mode, paused);
}

void async_add_torrent(python_session& ses, add_torrent_params const& params)
{
    require_save_path(params, PyExc_ValueError);
    allow_threading_guard const unlocked;
    ses.async_add_torrent(params);
}

void async_add_torrent_dict(python_session& ses, bp::dict const& dict)
{
    warn_deprecated("async_add_torrent(dict) is deprecated");
    add_torrent_params params = dict_to_add_torrent_params(dict);
    require_save_path(params, PyExc_KeyError);
    allow_threading_guard const unlocked;
    ses.async_add_torrent(std::move(params));
}

void remove_torrent(python_session& ses, torrent_handle const& h, remove_flags_t options)
{
    allow_threading_guard const unlocked;
    ses.remove_torrent(h, options);
}

template <typename Hash>
torrent_handle find_torrent(python_session const& ses, Hash const& info_hash)
{
    allow_threading_guard const unlocked;
    return ses.find_torrent(info_hash);
}

bp::list get_torrents(python_session const& ses)
{
    return to_list(without_gil([&] { return ses.get_torrents(); }));
}

// The predicate runs here, on the calling thread, over statuses fetched without the interpreter
// lock: run on the network thread it would need that lock there, and wait against any thread
// holding it while it waits for the network thread.
bp::list get_torrent_status(python_session const& ses, bp::object const& pred, status_flags_t flags)
{
    std::vector<torrent_status> const all =
        without_gil([&] { return ses.get_torrent_status([](torrent_status const&) { return true; }, flags); });
    bp::list result;
    for (auto const& st : all)
    {
        bp::object const accepted = pred(bp::object(st));
        int const truth = PyObject_IsTrue(accepted.ptr());
        if (truth == -1) bp::throw_error_already_set();
        if (truth == 1) result.append(st);
    }
    return result;
}

bp::list refresh_torrent_status(python_session const& ses, bp::list const& torrents, status_flags_t flags)
{
    std::vector<torrent_status> statuses;
    auto const size = bp::len(torrents);
    statuses.reserve(static_cast<std::size_t>(size));
    for (long i = 0; i < size; ++i) statuses.push_back(from_python<torrent_status>(bp::object(torrents[i]).ptr()));
    {
        allow_threading_guard const unlocked;
        ses.refresh_torrent_status(&statuses, flags);
    }
    return to_list(statuses);
}

} // namespace

torrent_handle add_magnet_uri(session_handle& ses, std::string const& link, bp::dict const& params)
{
    warn_deprecated("add_magnet_uri() is deprecated");
    add_torrent_params p = dict_to_add_torrent_params(params);
    require_save_path(p, PyExc_KeyError);
    allow_threading_guard const unlocked;
    p.url = link;
    return ses.add_torrent(std::move(p));
}

void def_add_torrent(session_class& cls)
{
    // Tried newest first: the legacy form, the parameters object, the dictionary.
    cls.def("add_torrent", &add_torrent_dict)
        .def("add_torrent", &add_torrent)
        .def("add_torrent", &add_torrent_legacy,
             (bp::arg("ti"), bp::arg("save"), bp::arg("resume_data") = bp::object(),
              bp::arg("storage_mode") = storage_mode_sparse, bp::arg("paused") = false))
        .def("async_add_torrent", &async_add_torrent_dict)
        .def("async_add_torrent", &async_add_torrent)
        .def("remove_torrent", &remove_torrent, (bp::arg("handle"), bp::arg("option") = 0));
}

void def_torrent_queries(session_class& cls)
{
    cls.def("find_torrent", &find_torrent<sha1_hash>)
        .def("find_torrent", &find_torrent<sha256_hash>)
        .def("get_torrents", &get_torrents)
        .def("get_torrent_status", &get_torrent_status, (bp::arg("session"), bp::arg("pred"), bp::arg("flags") = 0))
        .def("refresh_torrent_status", &refresh_torrent_status,
             (bp::arg("session"), bp::arg("torrents"), bp::arg("flags") = 0));
}

} // namespace quillon::python
