// Handing work from a foreign thread (the WebRTC layer's) to an object's owner thread.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/post.hpp>

namespace quillon::aux {

// Posts work(object) to the context if the object still lives. The reference taken for it moves
// into the posted handler: the sending thread never drops the last one, so the object is always
// destroyed on the context's thread, and the context, which outlives the object, still stands
// when the handler is posted.
template <typename Context, typename Object, typename Work>
void post_if_alive(Context&& context, std::weak_ptr<Object> const& object, Work work)
{
    auto alive = object.lock();
    if (!alive) return;
    boost::asio::post(std::forward<Context>(context),
                      [self = std::move(alive), work = std::move(work)]() mutable { work(*self); });
}

} // namespace quillon::aux
