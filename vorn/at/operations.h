// The modem operations of the AT layer, each on the device it is given and
// returning its result; the exported edge (vorn/lte.cpp) calls them and
// stores their results.
#pragma once

#include "../link/device.h"
#include "records.h"

namespace vorn {

// Module control.
Result reset_modem(Device& dev);
Result factory_reset(Device& dev);
Result shutdown_modem(Device& dev);
Result module_init(Device& dev);
Result set_loc_mode(Device& dev, int mode);

// APN provisioning; `info` may be null (refused with invalid once the
// driver is found ready).
Result setup_apn(Device& dev, const APNINFO* info);
// getSetupApnState: the step running, 15 after a run whose every step
// succeeded, -1 otherwise.
int apn_state(const Device& dev);

// Power saving.
Result set_edrx(Device& dev, int enable, float cycle, float ptw);
Result get_edrx(Device& dev, EDRXINFO* info);
Result set_psm(Device& dev, int enable, unsigned int tau, unsigned int active_time);
Result get_psm(Device& dev, PSMINFO* info);

// Network status.
Result get_status(Device& dev, NETSTATUS* status);

// Location.
Result loc_start(Device& dev);
Result loc_stop(Device& dev);
Result loc_receive(Device& dev, LOCINFO* loc);

}  // namespace vorn
