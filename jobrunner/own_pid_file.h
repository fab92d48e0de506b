// The job runner's own pid file, under the name the product knows it by.
#pragma once

// Writes pid into the file at path (never through a link, only over a regular
// file); logs and gives false when the file cannot be opened for writing.
bool _writePID(int pid, const char* path);
