// The signal actions of a run.
#pragma once

// Installs the signal actions of the run: SIGPIPE ignored; a terminal left in
// raw mode by a pause is put back before a signal ends or stops the run.
void install_signal_actions();
