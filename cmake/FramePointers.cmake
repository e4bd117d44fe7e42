# The run-time CPU profiler walks saved frame pointers from its signal handler (it must not
# unwind through tables there), and the heap, block and mutex profiles take their stacks the
# same way. Keep a frame pointer in every function of our own code, leaf functions included.
add_compile_options(-fno-omit-frame-pointer -mno-omit-leaf-frame-pointer)
