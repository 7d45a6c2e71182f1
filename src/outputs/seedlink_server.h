#pragma once
// The SeedLink server: every board channel, as the recorder digitized it
// (codes less the code of zero volts, on the stream codes of
// outputs/streams.h), served live to SeedLink clients of protocol 3.1 and 4.0
// (outputs/seedlink_session.h) as 512-byte miniSEED 2 records
// (outputs/miniseed_records.h). A record goes out once it is full; a break in
// the data and the end of the run close the records of the run so far.
//
// The channels of a station (NET_STA) share its sequence numbers, which
// count its records from the time of the run's first sample in hundredths of
// a second, so that they keep rising across restarts of the recorder. The
// records of the last ring_minutes (of data time) stay in memory for clients
// that catch up, by sequence number or by time.
//
// The packing runs on the consumer's thread of the publish point; one thread
// of the server's own (epoll) accepts the connections and serves them, at
// most max_clients at once: one more is answered "ERROR LIMIT ..." and
// closed. A client that has not taken its packets before the ring dropped
// them is disconnected; a command line longer than 255 characters is
// answered with an error and ends the connection; a connection that says
// nothing in its handshake for a minute is closed.
//
// The same port speaks SeedLink over WebSocket (outputs/websocket.h): an
// HTTP GET that asks for an upgrade, with the subprotocol SeedLink3.1 or
// SeedLink4.0; every command comes in a message of its own, every answer and
// every packet goes out as one binary message.
//
// At the end of the run the clients in data transfer are given up to ten
// seconds to take what is left in the ring.
#include <memory>

#include "outputs/publish.h"
#include "platform/settings/settings.h"

namespace outputs {

std::unique_ptr<consumer> make_seedlink_server(const platform::seedlink_server_settings& settings);

}  // namespace outputs
