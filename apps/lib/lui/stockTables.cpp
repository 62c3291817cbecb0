/*
 * stockTables.cpp --
 *
 *    Which picture serves which stock id, at which size.
 */
#include "lui/stockTables.h"

#include "lui/icons.h"

namespace lui {
namespace stock {

namespace {

// Holds two tables that tie stock ids to pictures and sizes, and turns a picture's name into a
// pixbuf. The single table is a constant array, while the state table is put together by small
// helpers because its rows follow a few patterns. Each table becomes a vector on the first call of
// its getter, and later calls return a reference to the same rows. A caller walks the rows and
// hands a picture name to Resolve, which chooses the kind of source from the form of the name
// alone.
const GtkIconSize MENU = GTK_ICON_SIZE_MENU;
const GtkIconSize TOOLBAR = GTK_ICON_SIZE_LARGE_TOOLBAR;
const GtkIconSize DIALOG = GTK_ICON_SIZE_DIALOG;
const GtkIconSize DND = GTK_ICON_SIZE_DND;

// The fields are picture, id, size and whether the size is wildcarded. An id may stand in two rows
// if the sizes differ: vaze_tools has a MENU picture that is not wildcarded and a DND picture that
// is. Keep one wildcarded row for such an id, as the pairs here do.
const SingleEntry kSingle[] = {
   {"upgrade-hw.png", "vaze_upgrade_hardware", MENU, true},
   {"pvn.png", "vaze_pvn", MENU, true},
   {"vm-off.png", "vaze_vm_off", MENU, true},
   {"vmlist-on.png", "vaze_vmlist_on", MENU, true},
   {"vmlist-suspend.png", "vaze_vmlist_suspend", MENU, true},
   {"vmlist-not.png", "vaze_vmlist_not", MENU, true},
   {"vm-new.png", "vaze_vm_new", MENU, true},
   {"vm-settings.png", "vaze_vm_settings", MENU, true},
   {"vm-add.png", "vaze_vm_add", MENU, true},
   {"vm-remove.png", "vaze_vm_remove", MENU, true},
   {"team-off.png", "vaze_team_off", MENU, true},
   {"team-on.png", "vaze_team_on", MENU, true},
   {"team-suspend.png", "vaze_team_suspend", MENU, true},
   {"team-broken.png", "vaze_team_broken", MENU, true},
   {"team-new.png", "vaze_team_new", MENU, true},
   {"team-settings.png", "vaze_team_settings", MENU, true},
   {"vm-clone.png", "vaze_vm_clone", MENU, true},
   {"vm-clone-on.png", "vaze_vm_clone_on", MENU, true},
   {"vm-clone-suspended.png", "vaze_vm_clone_suspended", MENU, true},
   {"vm-clone-broken.png", "vaze_vm_clone_broken", MENU, true},
   {"vm-clone-settings.png", "vaze_vm_clone_settings", MENU, true},
   {"vm-legacy-off.png", "vaze_vm_legacy", MENU, true},
   {"vm-legacy-on.png", "vaze_vm_legacy_on", MENU, true},
   {"vm-legacy-suspend.png", "vaze_vm_legacy_suspended", MENU, true},
   {"vm-legacy-broken.png", "vaze_vm_legacy_broken", MENU, true},
   {"gnome-fs-directory", "vaze_small_folder", MENU, true},
   {"gnome-fs-directory-accept", "vaze_small_folder_open", MENU, true},
   {"gnome-fs-client", "vaze_small_computer", MENU, true},
   {"gnome-fs-directory|disabled.png", "vaze_folder_disabled", MENU, true},
   {"stock_lock", "vaze_lock", MENU, true},
   {"stock_lock-open", "vaze_lock_open", MENU, true},
   {"progress.png", "vaze_progress", DIALOG, true},
   {"guesttools-16.png", "vaze_tools", MENU, false},
   {"guesttools-32.png", "vaze_tools", DND, true},
   {"guesttools-cancel-16.png", "vaze_tools_cancel", MENU, false},
   {"guesttools-cancel-32.png", "vaze_tools_cancel", DND, true},
   {"recording-no-led.png", "vaze_movie", MENU, true},
   {"recording.png", "vaze_movie_recording", MENU, true},
   {"dev-cd.png", "vaze_dev_cd", MENU, true},
   {"dev-cpu.png", "vaze_dev_cpu", MENU, true},
   {"dev-floppy.png", "vaze_dev_floppy", MENU, true},
   {"dev-hd.png", "vaze_dev_hd", MENU, true},
   {"dev-memory.png", "vaze_dev_memory", MENU, true},
   {"dev-mouse.png", "vaze_dev_mouse", MENU, true},
   {"dev-nic.png", "vaze_dev_nic", MENU, true},
   {"dev-parallel.png", "vaze_dev_parallel", MENU, true},
   {"dev-scsi.png", "vaze_dev_scsi", MENU, true},
   {"dev-serial.png", "vaze_dev_serial", MENU, true},
   {"dev-sound.png", "vaze_dev_sound", MENU, true},
   {"dev-usb.png", "vaze_dev_usb", MENU, true},
   {"dev-cd.png|disabled.png", "vaze_dev_cd_disabled", MENU, true},
   {"dev-floppy.png|disabled.png", "vaze_dev_floppy_disabled", MENU, true},
   {"dev-hd.png|disabled.png", "vaze_dev_hd_disabled", MENU, true},
   {"dev-nic.png|disabled.png", "vaze_dev_nic_disabled", MENU, true},
   {"dev-parallel.png|disabled.png", "vaze_dev_parallel_disabled", MENU, true},
   {"dev-scsi.png|disabled.png", "vaze_dev_scsi_disabled", MENU, true},
   {"dev-serial.png|disabled.png", "vaze_dev_serial_disabled", MENU, true},
   {"dev-sound.png|disabled.png", "vaze_dev_sound_disabled", MENU, true},
   {"dev-usb.png|disabled.png", "vaze_dev_usb_disabled", MENU, true},
   {"hardware-video.xpm", "vaze_hardware_video", MENU, true},
   {"option-general.png", "vaze_option_general", MENU, true},
   {"option-power.xpm", "vaze_option_power", MENU, true},
   {"toolbar-checkpoint-enabled.png", "vaze_toolbar_checkpoint_enabled", TOOLBAR, true},
   {"option-startup.png", "vaze_option_startup", MENU, true},
   {"wm-close.svg", "vaze-wm-close", DIALOG, true},
   {"wm-iconify.svg", "vaze-wm-iconify", DIALOG, true},
   {"wm-maximize.svg", "vaze-wm-maximize", DIALOG, true},
};

/* The four rows of each power button, X standing for the button. */
void
AddPowerRows(std::vector<StateEntry> &rows, const std::string &x)
{
   // With x as "on" the ids start with "vaze_power-on" and the files with "toolbar-on", so the
   // enabled row is "vaze_power-on_enabled" with "toolbar-on-enabled.png". A new button therefore
   // needs its -disabled, -enabled and -hot files under exactly these names.
   const std::string id = "vaze_power-" + x;
   const std::string file = "toolbar-" + x;
   const std::string disabled = file + "-disabled.png";
   const std::string enabled = file + "-enabled.png";
   const std::string hot = file + "-hot.png";
   // The last three fields are the normal, prelight and insensitive pictures. This row gives the
   // same picture for normal and insensitive, so the id looks alike in both states.
   rows.push_back({id + "_disabled", TOOLBAR, true, disabled, "", disabled});
   // Of the four rows this is the one that changes under the pointer, from the enabled picture to
   // the hot one.
   rows.push_back({id + "_enabled", TOOLBAR, true, enabled, hot, ""});
   rows.push_back({id + "_hot", TOOLBAR, true, hot, "", hot});
   // Uses the enabled picture for insensitive too, so a button with this id can be insensitive
   // without looking disabled.
   rows.push_back({id + "_current", TOOLBAR, true, enabled, "", enabled});
}

/* A toolbar id with its three state pictures. */
StateEntry
Toolbar(const char *id, const std::string &normal, const std::string &hot,
        const std::string &disabled)
{
   // The size is wildcarded, so an id that also has a menu picture gets that one from a separate
   // MenuRow.
   return {id, TOOLBAR, true, normal, hot, disabled};
}

/* A menu-size picture of its own for an id the toolbar also uses. */
StateEntry
MenuRow(const char *id, const char *picture)
{
   // Not wildcarded, because the toolbar row of the same id already is. The row carries a normal
   // picture and no pictures for the other states.
   return {id, MENU, false, picture, "", ""};
}

// Gives 28 rows: four for each of the four power buttons, nine toolbar rows and three menu rows. A
// menu row stands right after the toolbar row whose id it shares.
std::vector<StateEntry>
MakeStateEntries()
{
   std::vector<StateEntry> rows;
   for (const char *x : {"on", "off", "suspend", "reset"}) {
      AddPowerRows(rows, x);
   }
   // An id of its own beside the four suffixed reset ids from the loop: one row carries all three
   // pictures, so the widget's state picks among them.
   rows.push_back(Toolbar("vaze_power-reset", "toolbar-reset-enabled.png", "toolbar-reset-hot.png",
                          "toolbar-reset-disabled.png"));
   rows.push_back(Toolbar("vaze_fullscreen", "toolbar-fullscreen-enabled.png",
                          "toolbar-fullscreen-hot.png", "toolbar-fullscreen-disabled.png"));
   // Id and file names need not agree: quickswitch uses the maximize pictures, snapshot the
   // checkpoint ones and revert the rollback ones. Renaming either side means looking up the other
   // here.
   rows.push_back(Toolbar("vaze_quickswitch", "toolbar-maximize-enabled.png",
                          "toolbar-maximize-hot.png", "toolbar-maximize-disabled.png"));
   rows.push_back(Toolbar("vaze_snapshot", "toolbar-checkpoint-enabled.png",
                          "toolbar-checkpoint-hot.png", "toolbar-checkpoint-disabled.png"));
   rows.push_back(MenuRow("vaze_snapshot", "snapshot-take-16.png"));
   rows.push_back(Toolbar("vaze_revert", "toolbar-rollback-enabled.png",
                          "toolbar-rollback-hot.png", "toolbar-rollback-disabled.png"));
   rows.push_back(Toolbar("vaze_snapshot_manager", "toolbar-snapshot-mgr-on.png",
                          "toolbar-snapshot-mgr-hot.png", "toolbar-snapshot-mgr-disabled.png"));
   rows.push_back(MenuRow("vaze_snapshot_manager", "snapshot-mgr-16.png"));
   rows.push_back(Toolbar("vaze_summary", "toolbar-summary-enabled.png",
                          "toolbar-summary-hot.png", "toolbar-summary-disabled.png"));
   rows.push_back(Toolbar("vaze_console", "toolbar-console-enabled.png",
                          "toolbar-console-hot.png", "toolbar-console-disabled.png"));
   rows.push_back(Toolbar("vaze_vm_clone_new", "vm-clone-new-24.png", "vm-clone-new-hot-24.png",
                          "vm-clone-new-disabled-24.png"));
   rows.push_back(MenuRow("vaze_vm_clone_new", "vm-clone-new.png"));
   return rows;
}

} // namespace

const std::vector<SingleEntry> &
SingleEntries()
{
   // Copied from the array once, on the first call. The vector then lives until the program ends,
   // so callers may keep the reference.
   static const std::vector<SingleEntry> rows(std::begin(kSingle), std::end(kSingle));
   return rows;
}

const std::vector<StateEntry> &
StateEntries()
{
   // Built on first use rather than at load time, so the strings cost nothing until a caller asks
   // for the rows.
   static const std::vector<StateEntry> rows = MakeStateEntries();
   return rows;
}

pixbuf::Base *
Resolve(const std::string &icon)
{
   // The bar must be looked for before the dot, since a pair usually holds a dot as well. In
   // "dev-cd.png|disabled.png" it stands at index 10, which gives "dev-cd.png" as the base and
   // "disabled.png" as the emblem. The base may also be a theme name, as in
   // "gnome-fs-directory|disabled.png".
   size_t bar = icon.find('|');
   if (bar != std::string::npos) {
      return icons::Emblem(icon.substr(0, bar), icon.substr(bar + 1));
   }
   // A dot marks a file: "hardware-video.xpm" goes to File and "stock_lock" to Theme. A theme name
   // with a dot in it would be taken for a file, so such a name can't be used in the tables.
   return icon.find('.') != std::string::npos ? icons::File(icon) : icons::Theme(icon);
}

} // namespace stock
} // namespace lui
