a = [[[[[[[[[[{b = [{c = {d = [1]}}]}]]]]]]]]]]
"" = {}
"with space" "and label" {}
