#pragma once

#include "cli/station_options.h"
#include "platform/signal_pipe.h"

// --serve [ADDR:]PORT --store postgresql://… without --station: the page of
// every bench sharing the server, from what the stations report to it (their
// slots every few seconds, their run records as they are copied). Runs until
// a stop signal; 1 when the page cannot be served.
int ServeShopCommand(const StationRequest& request, SignalPipe& stopSignals);
