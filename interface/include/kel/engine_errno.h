// Error numbers of the engine: the one set of names for them, on both sides
// of the boundary. The engine answers errno-style integers whose values are
// fixed by its callers (Win32FromEngineResult maps each name to its Win32
// code), so they are spelled out here and do not depend on the host's
// <errno.h>. A few of them the engine's own code never returns: a host
// call's errno passes through unchanged where the engine forwards it (the
// local cache files of the cache agent, whose answers carry the errno of
// their open, read and write), and the host's values of those are named
// too, so that every value the mapping knows has its name.
#pragma once

// Int constants, not an enumeration: a name joins the int results beside
// it in a deduced type (a lambda's return type, std::min).
inline constexpr int KEL_EOK = 0;
inline constexpr int KEL_EPERM = 1;
inline constexpr int KEL_ENOENT = 2;
inline constexpr int KEL_EIO = 5;             // drive or store failure
inline constexpr int KEL_ENXIO = 6;           // channel or device gone (the drive layer: unformatted medium)
inline constexpr int KEL_E2BIG = 7;           // "Argument list too long" (full conversion buffer)
inline constexpr int KEL_EBADF = 9;           // a descriptor or handle that fails its checks
inline constexpr int KEL_EWRPROTECT = 11;     // write-protected medium (drive layer write paths)
inline constexpr int KEL_ENOMEM = 12;
inline constexpr int KEL_ENOTREADY = 13;      // drive not ready
inline constexpr int KEL_EFAULT = 14;
inline constexpr int KEL_EBUSY = 16;
inline constexpr int KEL_EEXIST = 17;
inline constexpr int KEL_ENODEV = 19;         // drive not open; also a slot the operation table lacks (no request
                                              // interface runs)
inline constexpr int KEL_ENOTDIR = 20;
inline constexpr int KEL_EISDIR = 21;
inline constexpr int KEL_EINVAL = 22;
inline constexpr int KEL_EOBJECTLIMIT = 24;   // a whole-tree walk met more folders than the medium's object limit
                                              // (also a host file call's "too many open files")
inline constexpr int KEL_ENOTACCESSIBLE = 25;  // the medium's condition forbids access (drive layer)
inline constexpr int KEL_EFBIG = 27;          // "File too large" of a host file call
inline constexpr int KEL_ENOSPC = 28;
inline constexpr int KEL_EROFS = 30;
inline constexpr int KEL_EBADSLOT = 34;       // a rollback point names a slot the cartridge does not have
inline constexpr int KEL_ENAMELIMIT = 36;     // a name, path or folder depth beyond its limit
inline constexpr int KEL_EHOSTCALL = 37;      // a host call failed: its error is the thread's last error
inline constexpr int KEL_ENOSYS = 38;         // "Function not implemented" of a host call
inline constexpr int KEL_ENOTEMPTY = 39;      // folder not empty
inline constexpr int KEL_EBADIOCTL = 56;      // unknown device control
inline constexpr int KEL_EBADTARGET = 57;     // a rollback's target is not a disc it can go back to (a slot
                                              // past the last written one, or not the disc the drive holds)
inline constexpr int KEL_ENOINFO = 61;        // empty information cache
inline constexpr int KEL_ENAMETOOLONG = 63;   // "File name too long": a name longer than the buffer of a bounded copy
inline constexpr int KEL_EILSEQ = 84;         // "Illegal byte sequence"
inline constexpr int KEL_ENOTSUP = 95;        // medium or format not supported
inline constexpr int KEL_ENOBUFS = 105;       // the caller's buffer is too small
inline constexpr int KEL_EHOSTTIMEDOUT = 110; // "Connection timed out" of a host call (the engine's own waits
                                              // answer KEL_ETIMEDOUT)
inline constexpr int KEL_EOUTAGE = 107;       // a drive command never reached the drive: no host service on its
                                              // pipe, or the pipe broke before the answer (an outage, not a fault
                                              // of the drive or the cartridge)
inline constexpr int KEL_EHOSTDOWN = 112;     // the host forces the volume down: a wait for the cache agent's
                                              // answer ends
inline constexpr int KEL_EINPROGRESS = 115;   // a listing goes on in the next call
inline constexpr int KEL_EBLANK = 123;        // blank medium that may not be formatted
inline constexpr int KEL_ECANCELED = 125;     // the cache agent's request channel ended within a request: the
                                              // agent stops serving
inline constexpr int KEL_ETIMEDOUT = 138;     // timed wait expired; also no medium became ready at start-up

// The cause a write-protect reason or a mount state is set with when no
// command failed: a finding in what the drive answered or in what the
// volume's structures hold. A finding that follows a failed command gives
// that command's result instead, so that an outage sets nothing.
inline constexpr int KEL_CAUSE_FINDING = KEL_EOK;
