.pragma library

// Shared by every FocusMemory of the process: whether the keyboard moved the focus last.
var keyboard = false
