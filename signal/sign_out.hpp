#pragma once
// The local sign-out both front ends run: the account forgotten in this process and in the
// credential store, and with it everything the hub was told or told us on its behalf.

namespace quarn {

// Signs this process out (no active account, its cached token and kept profile key dropped, the
// stored sign-in deleted; a store failure is ignored), then drops the hub bearer and the identity
// seed. `forget_hub_limits` also forgets the plan and the limits the hub last sent. Blocks on the
// credential store: async callers run it on the blocking pool.
void sign_out_locally(bool forget_hub_limits);

}  // namespace quarn
