#pragma once
// The outputs the platform settings ask for, registered with the publish
// point before the program starts: [archive], [export], [alert] (a program, a
// webhook), [seedlink].
namespace outputs {

void add_configured_consumers();

}  // namespace outputs
