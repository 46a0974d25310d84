// The class a flag scope registers as: one per tag, carrying its flag values as class attributes.
#pragma once

namespace quillon::python {

template <typename Tag>
struct flag_scope
{};

} // namespace quillon::python
