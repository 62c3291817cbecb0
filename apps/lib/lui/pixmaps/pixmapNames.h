/*
 * pixmapNames.h --
 *
 *    The picture files of the installation's pixmap directory: every file
 *    an icon object of the console loads.  The generator that draws the
 *    build's own pictures and the icon table both read this list, so a
 *    name added to one is drawn by the other.
 */
#pragma once

/* Expands X once per file name, with nothing between the expansions, so the macro passed in must
   supply its own separator, as the generator's does with a comma. Spelling matters, because the
   generator derives size and format from the name: "snap-root.svg" starts with "snap-" and is
   drawn 32 x 32, while "snapshot-on.png" does not and falls to 16 x 16. "host_banner.xpm" becomes
   200 x 40. Each name needs a dot, since the extension is cut from the last one, and an extension
   other than .png or .xpm is written as SVG. Every line but the last must end in a backslash. */
#define LUI_PIXMAP_NAMES(X)                                                                   \
   X("appIcon.xpm") X("atelier.png") X("client_device.xpm") X("client_device_bw.xpm")         \
   X("console.png") X("console_banner.png") X("dev-cd.png") X("dev-cpu.png")                  \
   X("dev-floppy.png") X("dev-hd.png") X("dev-memory.png") X("dev-mouse.png")                 \
   X("dev-nic.png") X("dev-parallel.png") X("dev-scsi.png") X("dev-serial.png")               \
   X("dev-sound.png") X("dev-usb.png") X("disabled.png") X("hardware-video.xpm")              \
   X("host.xpm") X("host_banner.xpm") X("host_device.xpm") X("host_device_bw.xpm")            \
   X("option-general.png") X("option-power.xpm") X("option-startup.png") X("progress.png")    \
   X("pvn.png") X("pvn-add.png") X("pvn-remove.png") X("recording.png")                       \
   X("recording-no-led.png") X("recording-pause.png") X("shared-on.png") X("side-atelier.xpm") \
   X("side-calder.xpm") X("side-server-console.png") X("snap-here-locked.svg")                \
   X("snap-here-off.svg") X("snap-here-on.svg") X("snap-here-suspend.svg") X("snap-lock.svg") \
   X("snap-root.svg") X("snap-shot.svg") X("snapshot-mgr-16.png") X("snapshot-on.png")        \
   X("snapshot-suspend.png") X("snapshot-take-16.png") X("ssl-off.xpm") X("ssl-on.xpm")       \
   X("startup-change.png") X("startup-config.png") X("startup-new.png")                       \
   X("startup-new-team.png") X("startup-open.png") X("team-broken.png") X("team-new.png")     \
   X("team-off.png") X("team-on.png") X("team-settings.png") X("team-suspend.png")            \
   X("template-lock.svg") X("template-on.svg") X("template-pause.svg")                        \
   X("toolbar-checkpoint-disabled.png") X("toolbar-checkpoint-enabled.png")                   \
   X("toolbar-checkpoint-hot.png") X("toolbar-console-disabled.png")                          \
   X("toolbar-console-enabled.png") X("toolbar-console-hot.png")                              \
   X("toolbar-favorites-left-enabled.xpm") X("toolbar-favorites-right-enabled.xpm")           \
   X("toolbar-fullscreen-disabled.png") X("toolbar-fullscreen-enabled.png")                   \
   X("toolbar-fullscreen-hot.png") X("toolbar-maximize-disabled.png")                         \
   X("toolbar-maximize-enabled.png") X("toolbar-maximize-hot.png")                            \
   X("toolbar-off-disabled.png") X("toolbar-off-enabled.png") X("toolbar-off-hot.png")        \
   X("toolbar-on-disabled.png") X("toolbar-on-enabled.png") X("toolbar-on-hot.png")           \
   X("toolbar-reset-disabled.png") X("toolbar-reset-enabled.png") X("toolbar-reset-hot.png")  \
   X("toolbar-rollback-disabled.png") X("toolbar-rollback-enabled.png")                       \
   X("toolbar-rollback-hot.png") X("toolbar-snapshot-mgr-disabled.png")                       \
   X("toolbar-snapshot-mgr-hot.png") X("toolbar-snapshot-mgr-on.png")                         \
   X("toolbar-summary-disabled.png") X("toolbar-summary-enabled.png")                         \
   X("toolbar-summary-hot.png") X("toolbar-suspend-disabled.png")                             \
   X("toolbar-suspend-enabled.png") X("toolbar-suspend-hot.png") X("upgrade-hw.png")          \
   X("vm.svg") X("vm-add.png") X("vm-clone.png") X("vm-clone-broken.png")                     \
   X("vm-clone-new.png") X("vm-clone-new-24.png") X("vm-clone-new-disabled-24.png")           \
   X("vm-clone-new-hot-24.png") X("vm-clone-on.png") X("vm-clone-settings.png")               \
   X("vm-clone-suspended.png") X("vm-legacy-broken.png") X("vm-legacy-off.png")               \
   X("vm-legacy-on.png") X("vm-legacy-suspend.png") X("vm-new.png") X("vm-off.png")           \
   X("vm-off-32.png") X("vm-on.svg") X("vm-pause.svg") X("vm-remove.png")                     \
   X("vm-settings.png") X("vm-suspend.png") X("vmlist-not.png") X("vmlist-on.png")            \
   X("vmlist-suspend.png") X("guesttools-16.png") X("guesttools-32.png")                      \
   X("guesttools-cancel-16.png") X("guesttools-cancel-32.png") X("watermark.xpm")             \
   X("wizard-add-hardware.xpm") X("wm-close.svg") X("wm-iconify.svg") X("wm-maximize.svg")
