a = "open
b = [1 2]
