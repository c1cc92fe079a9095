// The standard handler table, and its installer: the table is installed
// when the library is loaded, unless a table is there already.
#include "handler_frame.h"


namespace kel {

const RequestHandlers& StandardRequestHandlers() {
  static const RequestHandlers table = [] {
    RequestHandlers h;
    h.Check = OnCheck;
    h.Format = OnFormat;
    h.Archive = OnArchive;
    h.Restore = OnRestore;
    h.Sync = OnSync;
    h.BeforeUnmount = EndPackedSessionBeforeUnmount;
    h.Rename = OnRename;
    h.Delete = OnDelete;
    h.CreateDirectory = OnCreateDirectory;
    h.RenameDirectory = OnRenameDirectory;
    h.DeleteDirectory = OnDeleteDirectory;
    h.ReadDirectory = OnReadDirectory;
    h.GetVolumeInfo = OnGetVolumeInfo;
    h.GetRollbackInfo = OnGetRollbackInfo;
    h.RollbackMount = OnRollbackMount;
    h.UpdateArchiveInfo = OnUpdateArchiveInfo;
    return h;
  }();
  return table;
}

namespace {
// Installs the table when the library is loaded, unless a table is there.
struct InstallStandardHandlers {
  InstallStandardHandlers() {
    if (!InstalledRequestHandlers()) SetRequestHandlers(&StandardRequestHandlers());
  }
} g_installStandardHandlers;
}  // namespace

}  // namespace kel
