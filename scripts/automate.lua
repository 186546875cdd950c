-- Runs on the page the intercept script returned. This default leaves it unchanged.
return text
