// The NAT-PMP/PCP client on the engine's steady clock: one request outstanding at a time, resends
// at 250 ms times the attempt, renewals at three quarters of the lease, deletions at close.
#include "quillon/aux/impl/natpmp.hpp"

namespace quillon::aux {

template class basic_natpmp<clock_type>;

} // namespace quillon::aux
