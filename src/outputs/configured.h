#pragma once
// The outputs the platform settings ask for, registered with the publish
// point before the program starts: [archive], [export], [alert] (a program, a
// webhook), [seedlink], [web]. Throws std::runtime_error, with the message that
// stops the start, for one that cannot start (the web server that cannot listen).
namespace outputs {

void add_configured_consumers();

}  // namespace outputs
