/*
 * Gives the file browser's static filters their values, pairing a message-identifier label with a
 * glob pattern. The pattern shown in a label is plain text, so a changed extension must be edited
 * in both places. The values are built during static initialisation, so other units' static
 * initialisers cannot rely on them.
 */
#include "cui/dlgFileBrowser.h"

namespace cui {

const DlgFileBrowser::Filter DlgFileBrowser::FilterVMs = {
   "@&!*@*@(msg.cui.filter.VMs)Virtual Machines (*.ruk)", {"*.ruk"}};
const DlgFileBrowser::Filter DlgFileBrowser::FilterLegacyVMs = {
   "@&!*@*@(msg.cui.filter.LegacyVMs)Legacy Virtual Machines (*.cfg)", {"*.cfg"}};
const DlgFileBrowser::Filter DlgFileBrowser::FilterXmlVMs = {
   "@&!*@*@(msg.cui.filter.XmlVMs)Virtual Machine Metadata Files (*.rukf)", {"*.rukf"}};
const DlgFileBrowser::Filter DlgFileBrowser::FilterTeams = {
   "@&!*@*@(msg.cui.filter.Teams)Teams (*.rktm)", {"*.rktm"}};
const DlgFileBrowser::Filter DlgFileBrowser::FilterSnapshots = {
   "@&!*@*@(msg.cui.filter.Snapshots)Snapshots (*.rksn)", {"*.rksn"}};
const DlgFileBrowser::Filter DlgFileBrowser::FilterDisks = {
   "@&!*@*@(msg.cui.filter.Disks)Virtual Disks (*.rkdk)", {"*.rkdk"}};
const DlgFileBrowser::Filter DlgFileBrowser::FilterLegacyDisks = {
   "@&!*@*@(msg.cui.filter.LegacyDisks)Legacy Virtual Disks (*.dsk)", {"*.dsk"}};

} // namespace cui
