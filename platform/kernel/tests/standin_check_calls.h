/* The commands of the stand-in's check module (ioctl numbers) and the calls
 * it makes on request, shared by the module and its test. */
#ifndef STANDIN_CHECK_CALLS_H
#define STANDIN_CHECK_CALLS_H

enum check_command {
    CHECK_ADD_ONE = 7,
    CHECK_CRITICAL_SECTION = 11,
    /* The call named by the argument, made in process context with no lock
     * held, made under a spinlock, made by the next interrupt, or made by a
     * timer function at the next jiffy. */
    CHECK_CALL_UNLOCKED = 12,
    CHECK_CALL_UNDER_SPINLOCK = 13,
    CHECK_CALL_ARM_INTERRUPT = 14,
    CHECK_CALL_ARM_TIMER = 17,
    /* Undoes what the interrupt's or the timer's call made; its result. */
    CHECK_CALL_ARMED_RESULT = 15,
    /* The user address that copy_to_user and copy_from_user use. */
    CHECK_SET_USER = 16,
    /* The call made under a spinlock taken with interrupts off. */
    CHECK_CALL_UNDER_SPINLOCK_IRQ = 18,
    /* The steps of CHECK_CALL_UNLOCKED one at a time: what the call needs,
     * the call, and the undoing of both. */
    CHECK_PREPARE = 19,
    CHECK_CALL = 20,
    CHECK_FINISH = 21,
};

/* A write to the module's device of two 32-bit words, a command and its
 * argument, runs them as ioctl does (the module host passes no ioctl). */
struct check_written_command {
    int command;
    int argument;
};

enum check_call {
    CALL_KMALLOC_KERNEL,
    CALL_KMALLOC_ATOMIC,
    CALL_VMALLOC,
    CALL_MUTEX_LOCK,
    CALL_MUTEX_LOCK_INTERRUPTIBLE,
    CALL_MUTEX_TRYLOCK,
    CALL_DOWN,
    CALL_DOWN_INTERRUPTIBLE,
    CALL_DOWN_TRYLOCK,
    CALL_COPY_TO_USER,
    CALL_COPY_FROM_USER,
    CALL_MSLEEP,
    CALL_SCHEDULE,
    CALL_WAIT_EVENT,
    CALL_WAIT_FOR_COMPLETION,
    CALL_UDELAY,
    CALL_MDELAY,
    CALL_DMA_ALLOC_KERNEL,
    CALL_DMA_ALLOC_ATOMIC,
    CALL_UNMAP_DATA_KERNEL,
    CALL_REQUEST_IRQ,
    CALL_FREE_IRQ,
    CALL_IOREMAP,
    CALL_IOREMAP_NOCACHE,
    CALL_IOUNMAP,
    CALL_CLASS_CREATE,
    CALL_PROC_CREATE,
    CALL_DEBUGFS_CREATE_FILE,
    /* Teardown, and what set-up the kernel also lets sleep. */
    CALL_DEVICE_CREATE,
    CALL_DEVICE_CREATE_FILE,
    CALL_DEVICE_DESTROY,
    CALL_DEVICE_REMOVE_FILE,
    CALL_CLASS_DESTROY,
    CALL_CDEV_ADD,
    CALL_CDEV_DEL,
    CALL_REGISTER_CHRDEV_REGION,
    CALL_ALLOC_CHRDEV_REGION,
    CALL_UNREGISTER_CHRDEV_REGION,
    CALL_PROC_REMOVE,
    CALL_REMOVE_PROC_ENTRY,
    CALL_DEBUGFS_CREATE_DIR,
    CALL_DEBUGFS_REMOVE,
    CALL_DEBUGFS_REMOVE_RECURSIVE,
    CALL_PLATFORM_DRIVER_REGISTER,
    CALL_PLATFORM_DRIVER_UNREGISTER,
    CALL_VFREE,
    CALL_DEL_TIMER_SYNC,
    /* Removals of nothing, which the kernel returns from at once. */
    CALL_DEBUGFS_REMOVE_NULL,
    CALL_DEBUGFS_REMOVE_RECURSIVE_NULL,
    CALL_CLASS_DESTROY_NULL,
    CALL_PLATFORM_DEVICE_REGISTER,
    CALL_PLATFORM_DEVICE_UNREGISTER,
    CALL_DMA_FREE_COHERENT,
    CALL_COUNT
};

#endif
