/* SPDX-License-Identifier: MIT */
/* The code that every launch runs, gathered in one output section ahead of
   the rest of the text.  The kernel maps a program's text on demand, a
   64 KiB window at each fault; spread over the whole text, a launch faults
   in every window of it, gathered here it faults in two.

   What the sources mark hot (.text.hot) comes first; then the pieces that
   carry no such mark: the start-up files, the process, job and wait code,
   the trace facility's binding, the few run-time objects of the C++
   library and the string and vector code of a launch.  A pattern that
   matches nothing (a function renamed) costs nothing but its place: the
   section then simply lands in .text as before.

   This script only adds to the linker's default script (INSERT). */
SECTIONS
{
  .text.launch :
  {
    *(.text.startup .text.startup.*)
    *(.text.hot .text.hot.*)
    *crt1.o(.text) *crtbegin*.o(.text)
    *libvorn_startup.a:*(.text .text.*)
    *libvorn.a:process_child.cpp.o(.text .text.*)
    *libvorn.a:process_handle.cpp.o(.text .text.*)
    *libvorn.a:process_job.cpp.o(.text .text.*)
    *libvorn.a:process_wait.cpp.o(.text .text.*)
    *libvorn.a:cmdline.cpp.o(.text .text.*)
    *libvorn.a:errors.cpp.o(.text .text.*)
    *libvorn.a:system.cpp.o(.text .text.*)
    *libvorn.a:module.cpp.o(.text .text.*)
    *libvorn.a:debug.cpp.o(.text .text.*)
    *(.text._Z14CompareStringW* .text._ZN12_GLOBAL__N_14foldEDi .text._ZN12_GLOBAL__N_115next_code_point*)
    *libstdc++.a:new_op*.o(.text .text.*)
    *libstdc++.a:del_op*.o(.text .text.*)
    *(.text._ZNSt7__cxx1112basic_string* .text._ZNKSt7__cxx1112basic_string*)
    *(.text._ZNSt6vector*)
  }
}
INSERT BEFORE .text;
