/* Added to the linker's own script for the two programs: the unwind tables
   that the C library's start-up files and the few pieces of the C++ library
   they link bring along are dropped. Nothing in the programs unwinds: they
   are built without exceptions and without unwind tables of their own, use
   no threads to cancel, and end on every C++ error with abort(). */
SECTIONS
{
    /DISCARD/ : { *(.eh_frame) *(.eh_frame_hdr) *(.gcc_except_table .gcc_except_table.*) }
}
INSERT AFTER .rodata;
