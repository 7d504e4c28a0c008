// PLACEHOLDER: the hand-off queue layer's interface, to be implemented.
